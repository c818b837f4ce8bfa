/*
 * Drives the configuration parser, its directive setters and merge helpers, the open-file registry
 * and the error-log setup, comparing results and logged messages with exact expectations. A
 * private module supplies directives whose handlers either store into a test_conf_t or append
 * their words to the global recorded, so a test parses a text and then inspects one or the other.
 * Block handlers change the parser state, parse the nested lines and restore the state, which
 * exposes how context and permitted directives pass into blocks and included files. The fixtures
 * hold an hlv_test_cycle that collects log lines, and table-driven tests build a new cycle per
 * row. Globals such as recorded and hlv_dump_config outlive a cycle, so they are reset between
 * uses.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include "hlv_test_cycle.h"

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string>  tokens_t;

/* every directive the recording handlers saw, name first */
std::vector<tokens_t>  recorded;

// Permission bit for directives that belong inside a test block. t_inner carries it without
// HLV_MAIN_CONF, which is why it is refused at the main level and accepted once test_block has put
// this bit in cmd_type.
#define TEST_BLOCK_CONF   0x02000000
// Type of test_srv_module. Inside t_ctx_block the parser looks for this type, so t_inner is
// refused there although its permission bit matches, because it belongs to a module of another
// type.
#define TEST_MODULE_TYPE  0x54534554  /* "TEST" */

// Target of the SLOT directives, roughly one field per setter. The setters find a field by its
// offset, so fields may be reordered freely, but a new field whose setter checks for a repeated
// directive needs its unset mark in test_create_conf.
struct test_conf_t {
    hlv_flag_t    flag;
    hlv_str_t     str;
    hlv_array_t  *str_array;
    hlv_array_t  *keyval;
    hlv_int_t     num;
    hlv_int_t     bounded;
    hlv_int_t     at_least;
    size_t        size;
    off_t         off;
    hlv_msec_t    msec;
    time_t        sec;
    hlv_bufs_t    bufs;
    hlv_uint_t    enm;
    hlv_uint_t    bitmask;
    hlv_str_t     old;
};

// Context of t_ctx_block: each member is an array of configuration pointers. A command names the
// array by the member's offset in this structure, and the module's ctx_index picks the element.
struct test_block_ctx_t {
    void  **main_conf;
    void  **srv_conf;
};

// File-scope because the parser holds only its address while the block is read. test_ctx_block
// fills srv_conf on entry, and main_conf stays null.
test_block_ctx_t  block_ctx;
// Element 0 is filled by BlocksOfAnotherModuleType, matching the ctx_index of 0 that the test
// asserts first.
void             *srv_confs[4];
// The conf argument of the latest test_srv or test_main call, kept so a test can compare the
// address the parser computed.
void             *seen_conf;


// Marks as unset the fields whose setters must tell "never given" from a legal zero: "t_flag off;
// t_flag off;" is a duplicate even though off is stored as 0. The fields not listed keep the
// allocator's initial value. For bitmask that must mean no bits, or "a b" could not give exactly
// 0x06.
void *
test_create_conf(hlv_cycle_t *cycle)
{
    test_conf_t  *conf = hlv_pcalloc_type<test_conf_t>(cycle->pool);

    conf->flag = HLV_CONF_UNSET;
    conf->str_array = HLV_CONF_UNSET_PTR;
    conf->num = HLV_CONF_UNSET;
    conf->bounded = HLV_CONF_UNSET;
    conf->at_least = HLV_CONF_UNSET;
    conf->size = HLV_CONF_UNSET_SIZE;
    conf->off = HLV_CONF_UNSET;
    conf->msec = HLV_CONF_UNSET_MSEC;
    conf->sec = HLV_CONF_UNSET;
    conf->enm = HLV_CONF_UNSET_UINT;

    return conf;
}


// Copies each word by its stored length, so empty words survive and the result owns its text after
// the parser has moved on.
tokens_t
args_of(hlv_conf_t *cf)
{
    tokens_t    t;
    hlv_str_t  *a = hlv_array_elts<hlv_str_t>(cf->args);

    for (hlv_uint_t i = 0; i < cf->args->nelts; i++) {
        t.emplace_back((char *) a[i].data, a[i].len);
    }

    return t;
}


// Serves both as a directive's set function and as the raw line handler installed by test_types.
// It uses neither the command nor the conf argument, so it works in any context.
char *
test_record(hlv_conf_t *cf, hlv_command_t *, void *)
{
    recorded.push_back(args_of(cf));
    return HLV_CONF_OK;
}


// Returns a text that is neither HLV_CONF_OK nor HLV_CONF_ERROR. The parser is expected to build
// the message around it: for "t_return x;" that is "\"t_return\" directive is bad".
char *
test_return(hlv_conf_t *, hlv_command_t *, void *)
{
    return (char *) "is bad";
}


/* parses a block with the parser state changed, then puts it back */
template <typename Setup>
char *
parse_block(hlv_conf_t *cf, Setup setup)
{
    // The whole structure is saved, not just the members a setup changes, so cmd_type, ctx,
    // module_type and handler all go back to the outer block's values. Objects reached through its
    // pointers are not copied, so changes made to them while the block is parsed remain.
    hlv_conf_t  save = *cf;

    setup(cf);
    // A null file name continues in the text being read instead of opening a file. The result is
    // kept in rv so that the state is restored on failure as well as on success.
    char *rv = hlv_conf_parse(cf, NULL);

    *cf = save;
    // An error from inside the block is passed up unchanged. The nested parse has already logged
    // it, and the token test expects exactly one line for each failure.
    return rv;
}


// Changes only cmd_type. Module type and context stay those of the main level, so t_inner, a
// directive of the same module, is found and permitted.
char *
test_block(hlv_conf_t *cf, hlv_command_t *, void *)
{
    return parse_block(cf, [](hlv_conf_t *c) { c->cmd_type = TEST_BLOCK_CONF; });
}


/* a block whose lines are data, handed to one handler */
char *
test_types(hlv_conf_t *cf, hlv_command_t *, void *)
{
    // With a handler set, the lines are not looked up as directives: "x y z;" reaches test_record
    // as three words although no directive x exists. A nested "{" is an error in such a block.
    return parse_block(cf, [](hlv_conf_t *c) {
        c->handler = test_record;
        c->handler_conf = NULL;
    });
}


/* a block of another module type with its own context structure */
char *
test_ctx_block(hlv_conf_t *cf, hlv_command_t *, void *)
{
    // All three changes are needed together: the type selects which modules' commands may match,
    // the context supplies the array their conf pointer is read from, and cmd_type permits them at
    // this level.
    return parse_block(cf, [](hlv_conf_t *c) {
        block_ctx.srv_conf = srv_confs;
        c->ctx = &block_ctx;
        c->module_type = TEST_MODULE_TYPE;
        c->cmd_type = TEST_BLOCK_CONF;
    });
}


// Unlike test_record it also keeps conf, which lets the test check that the srv_confs element
// arrived and not the array or its address.
char *
test_srv(hlv_conf_t *cf, hlv_command_t *, void *conf)
{
    seen_conf = conf;
    recorded.push_back(args_of(cf));
    return HLV_CONF_OK;
}


// Records only the pointer. t_main has no HLV_DIRECT_CONF flag, so this is the address of the
// module's conf_ctx slot, not the structure the slot points to.
char *
test_main(hlv_conf_t *, hlv_command_t *, void *conf)
{
    seen_conf = conf;
    return HLV_CONF_OK;
}


// Both ends are inclusive: 10 is accepted, while 0 and 11 are refused. The check function comes
// first, so a setter given this object through post can call it without knowing the rest of the
// layout.
hlv_conf_num_bounds_t  test_bounds = { hlv_conf_check_num_bounds, 1, 10 };
// An upper bound of -1 means no upper limit, and it also selects the other message: 4 gives "value
// must be equal to or greater than 5".
hlv_conf_num_bounds_t  test_at_least = { hlv_conf_check_num_bounds, 5, -1 };
// Goes with the ordinary string setter of t_old: the value is still stored, and the two names, old
// then new, fill in the warning.
hlv_conf_deprecated_t  test_deprecated = {
    hlv_conf_deprecated, "t_old", "t_str"
};

// The null name ends the table, so it must stay last. Names match whole but without regard to
// case: "BeTa" gives 2, while "alph" is refused.
hlv_conf_enum_t  test_enum[] = {
    { hlv_string("alpha"), 1 },
    { hlv_string("beta"), 2 },
    { hlv_null_string, 0 }
};

// Each name owns a separate bit, so values can be combined and a repeat noticed: "a c" gives 0x02
// | 0x08 = 0x0a. The null name ends the table.
hlv_conf_bitmask_t  test_bitmask[] = {
    { hlv_string("a"), 0x02 },
    { hlv_string("b"), 0x04 },
    { hlv_string("c"), 0x08 },
    { hlv_null_string, 0 }
};

// Builds an entry for a setter that writes one test_conf_t field. HLV_DIRECT_CONF makes the parser
// pass the module's structure itself, to which the setter adds the field's offset. Without it the
// offset would be applied to the conf_ctx slot. The post argument carries the setter's table or
// check, or NULL.
#define SLOT(name, type, set, field, post)                                    \
    { hlv_string(name), HLV_MAIN_CONF|HLV_DIRECT_CONF|type, set, 0,          \
      offsetof(test_conf_t, field), post }

// The SLOT entries exercise the setters; the others exercise argument counts, handler results and
// blocks. t_two takes one or two arguments, t_2more at least two and t_take7 exactly seven.
// hlv_null_command ends the table and must stay last.
hlv_command_t  test_commands[] = {
    SLOT("t_flag", HLV_CONF_FLAG, hlv_conf_set_flag_slot, flag, NULL),
    SLOT("t_str", HLV_CONF_TAKE1, hlv_conf_set_str_slot, str, NULL),
    SLOT("t_str_array", HLV_CONF_TAKE1, hlv_conf_set_str_array_slot,
         str_array, NULL),
    SLOT("t_keyval", HLV_CONF_TAKE2, hlv_conf_set_keyval_slot, keyval, NULL),
    SLOT("t_num", HLV_CONF_TAKE1, hlv_conf_set_num_slot, num, NULL),
    SLOT("t_bounded", HLV_CONF_TAKE1, hlv_conf_set_num_slot, bounded,
         &test_bounds),
    SLOT("t_at_least", HLV_CONF_TAKE1, hlv_conf_set_num_slot, at_least,
         &test_at_least),
    SLOT("t_size", HLV_CONF_TAKE1, hlv_conf_set_size_slot, size, NULL),
    SLOT("t_off", HLV_CONF_TAKE1, hlv_conf_set_off_slot, off, NULL),
    SLOT("t_msec", HLV_CONF_TAKE1, hlv_conf_set_msec_slot, msec, NULL),
    SLOT("t_sec", HLV_CONF_TAKE1, hlv_conf_set_sec_slot, sec, NULL),
    SLOT("t_bufs", HLV_CONF_TAKE2, hlv_conf_set_bufs_slot, bufs, NULL),
    SLOT("t_enum", HLV_CONF_TAKE1, hlv_conf_set_enum_slot, enm, test_enum),
    SLOT("t_bitmask", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot, bitmask,
         test_bitmask),
    SLOT("t_old", HLV_CONF_TAKE1, hlv_conf_set_str_slot, old,
         &test_deprecated),

    { hlv_string("t_args"), HLV_MAIN_CONF|HLV_CONF_ANY, test_record, 0, 0,
      NULL },
    { hlv_string("t_two"), HLV_MAIN_CONF|HLV_CONF_TAKE12, test_record, 0, 0,
      NULL },
    { hlv_string("t_2more"), HLV_MAIN_CONF|HLV_CONF_2MORE, test_record, 0, 0,
      NULL },
    { hlv_string("t_take7"), HLV_MAIN_CONF|HLV_CONF_TAKE7, test_record, 0, 0,
      NULL },
    { hlv_string("t_return"), HLV_MAIN_CONF|HLV_CONF_TAKE1, test_return, 0, 0,
      NULL },
    { hlv_string("t_main"), HLV_MAIN_CONF|HLV_CONF_NOARGS, test_main, 0, 0,
      NULL },
    { hlv_string("t_block"), HLV_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      test_block, 0, 0, NULL },
    { hlv_string("t_types"), HLV_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      test_types, 0, 0, NULL },
    { hlv_string("t_ctx_block"), HLV_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      test_ctx_block, 0, 0, NULL },
    { hlv_string("t_inner"), TEST_BLOCK_CONF|HLV_CONF_ANY, test_record, 0, 0,
      NULL },

      hlv_null_command
};

// Supplies only a constructor. Members not named here are zero, so there is no step that replaces
// unset marks with defaults, and tests see exactly what the setters left.
hlv_core_module_t  test_module_ctx = {
    .name = hlv_string("test"),
    .create_conf = test_create_conf,
};

// Its index is not given here but is read later: conf() and Dispatch use it to find this module's
// slot in conf_ctx.
hlv_module_t  test_module = {
    .ctx = &test_module_ctx,
    .commands = test_commands,
    .type = HLV_CORE_MODULE,
};

// The fourth member is the offset of srv_conf within test_block_ctx_t, the fifth the offset within
// the module's own structure. SLOT entries use 0 for the fourth and the field's offset for the
// fifth.
hlv_command_t  test_srv_commands[] = {
    { hlv_string("t_srv"), TEST_BLOCK_CONF|HLV_CONF_TAKE1, test_srv,
      offsetof(test_block_ctx_t, srv_conf), 0, NULL },

      hlv_null_command
};

// The name is filled in by the test before the module is added. The module has no context of its
// own, so srv_confs[0] is provided by hand.
hlv_module_t  test_srv_module = {
    .commands = test_srv_commands,
    .type = TEST_MODULE_TYPE,
};


// Gives each test its own cycle with test_module added, ready for t.parse(). Tests that need one
// cycle per table row create further ones locally.
struct ConfTest : ::testing::Test {
    hlv_test_cycle  t;

    void SetUp() override
    {
        // recorded is shared by the tests in this process, so words left by an earlier test would
        // otherwise appear in this one's comparison.
        recorded.clear();
        hlv_dump_config = 0;
        ASSERT_EQ(t.add(&test_module, "hlv_test_conf_module"), HLV_OK);
    }

    // The flag is process-wide. Clearing it here also covers a dump test that leaves early through
    // a fatal assertion.
    void TearDown() override { hlv_dump_config = 0; }

    // Reads the slot anew on each call. The result belongs to the fixture's cycle t and says
    // nothing about the separate cycles used in table loops.
    test_conf_t *
    conf()
    {
        return (test_conf_t *) t.cycle->conf_ctx[test_module.index];
    }
};


/* a text and either the directives it yields or its one error */
struct token_case {
    std::string             text;
    // Also compared when an error is expected: an unclosed t_block still yields the t_inner line
    // that was complete before the end of the file.
    std::vector<tokens_t>   want;
    std::string             error;   /* message before " in FILE:LINE" */
    // Line the message must name; used only when error is not empty.
    hlv_uint_t              line;
};

// Parses each text in a new cycle and checks the directives recorded, the result, and the single
// message with its line. Words before a failure count too, so the test also fixes how far parsing
// gets.
TEST_F(ConfTest, TokensAndTheirErrors)
{
    // In the texts a backslash escapes a quote, another backslash, or the letters t, r and n;
    // before anything else it stays, so "a\xb" keeps it. "\;x" stays one word, backslash included,
    // because the escaped semicolon does not end the directive. The texts holding a NUL byte are
    // built with an explicit length, since construction from a plain literal would stop at that
    // byte.
    const std::vector<token_case>  cases = {
        /* escapes: the three quotable characters lose their backslash */
        { "t_args \"a\\\"b\";", {{"t_args", "a\"b"}}, "", 0 },
        { "t_args \"a\\xb\";", {{"t_args", "a\\xb"}}, "", 0 },
        { "t_args a\\tb \"x\\ny\" 'q\\'r' \\\\ c\\rd;",
          {{"t_args", "a\tb", "x\ny", "q'r", "\\", "c\rd"}}, "", 0 },
        { "t_args \\;x;", {{"t_args", "\\;x"}}, "", 0 },
        /* quotes */
        { "t_args \"\" '';", {{"t_args", "", ""}}, "", 0 },
        { "t_args 'it''s';", {}, "unexpected \"'\"", 1 },
        { "t_args \"a\"b;", {}, "unexpected \"b\"", 1 },
        { "t_args \"a\");", {{"t_args", "a", ")"}}, "", 0 },
        { "t_args \"a b\"{ }", {}, "directive \"t_args\" is not terminated "
          "by \";\"", 1 },
        /* comments start only where a word could */
        { "t_args a#b;", {{"t_args", "a#b"}}, "", 0 },
        { "t_args a # x; y\n b;", {{"t_args", "a", "b"}}, "", 0 },
        { "t_block {\n # } {\n t_inner x;\n}", {{"t_inner", "x"}}, "", 0 },
        /* "${" is part of a word and opens no block */
        { "t_args ${name}x;", {{"t_args", "${name}x"}}, "", 0 },
        { "t_args $a{b;", {}, "directive \"t_args\" is not "
          "terminated by \";\"", 1 },
        /* a '}' ends no word; one after words is an error */
        { "t_args a}", {}, "unexpected end of file, expecting \";\" or "
          "\"}\"", 1 },
        { "t_args a }", {}, "unexpected \"}\"", 1 },
        { "}", {}, "unexpected \"}\"", 1 },
        { "\n\n;", {}, "unexpected \";\"", 3 },
        { "{", {}, "unexpected \"{\"", 1 },
        { "t_args a", {}, "unexpected end of file, expecting \";\" or \"}\"",
          1 },
        { "t_block {\n t_inner a;\n", {{"t_inner", "a"}},
          "unexpected end of file, expecting \"}\"", 3 },
        { "t_args a;\nt_args\tb\r\n c;", {{"t_args", "a"},
          {"t_args", "b", "c"}}, "", 0 },
        /* a NUL byte would cut the value short wherever it is compared */
        { std::string("t_args a \"off\0junk\";", 21), {},
          "parameter \"off...\" holds a NUL byte", 1 },
        { std::string("t_args\nlog/p\0q;", 16), {},
          "parameter \"log/p...\" holds a NUL byte", 2 },
        { std::string("t_args '\0';", 11), {},
          "parameter \"...\" holds a NUL byte", 1 },
    };

    for (const token_case &c : cases) {
        // A new cycle starts with no logged lines and no values set, so an error or a duplicate in
        // one row cannot affect the next. recorded is global and needs its own clearing.
        hlv_test_cycle  t2;

        recorded.clear();
        ASSERT_EQ(t2.add(&test_module, "hlv_test_conf_module"), HLV_OK);

        char *rv = t2.parse(c.text);

        // Checked before the result so that a wrong split is reported for failing texts as well.
        EXPECT_EQ(recorded, c.want) << c.text;

        if (c.error.empty()) {
            EXPECT_EQ(rv, HLV_CONF_OK) << c.text << ": " << t2.last();
            EXPECT_TRUE(t2.lines.empty()) << c.text << ": " << t2.last();

        } else {
            EXPECT_EQ(rv, HLV_CONF_ERROR) << c.text;
            // Exactly one line: an error inside a nested block must not be logged again by the
            // levels that pass it up. The assertion also protects the indexing below.
            ASSERT_EQ(t2.lines.size(), 1u) << c.text;
            EXPECT_EQ(t2.lines[0].level, (hlv_uint_t) HLV_LOG_EMERG);
            EXPECT_EQ(t2.last(), c.error + t2.at(c.line)) << c.text;
        }
    }
}


// Probes the limit on both sides: 4095 characters plus the one that ends the word fill the
// 4096-byte buffer, and longer words or unclosed quotes must fail with the line where they began.
TEST_F(ConfTest, WordsMustFitTheReadBuffer)
{
    /* a long word is fine while it fits, with the character ending it */
    std::string  fits(4095, 'w');

    EXPECT_EQ(t.parse("t_args " + fits + ";"), HLV_CONF_OK) << t.last();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0][1], fits);

    /*
     * the word moved to the buffer's start fills it with its ending
     * character; the refill after it must not count it again
     */
    for (std::string text : {"t_args " + fits + " x;",
                             "t_args \"" + fits + "\" x;"})
    {
        // Both spellings expect the same three words, so without this the second pass would find
        // the first pass's entry still in place.
        recorded.clear();
        EXPECT_EQ(t.parse(text), HLV_CONF_OK) << t.last();
        EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_args", fits, "x"}}));
    }

    std::string  word = "0123456789" + std::string(4990, 'x');

    EXPECT_EQ(t.parse("\nt_args " + word + ";"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "too long parameter \"0123456789...\" started"
                        + t.at(2));

    /* an unclosed quote is reported at the line where it opened */
    std::string  text = "t_args a;\nt_args \"open\n";

    for (int i = 0; i < 300; i++) {
        text += "t_args some more text;\n";
    }

    EXPECT_EQ(t.parse(text), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "too long parameter, probably missing terminating "
                        "\"\"\" character" + t.at(2));

    // The message names the kind of quote that was opened, here a single one, and the newline
    // inside it must not move the reported line from 1 to 2.
    EXPECT_EQ(t.parse("t_args 'open\n" + std::string(5000, 'y')),
              HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "too long parameter, probably missing terminating "
                        "\"'\" character" + t.at(1));
}


// One directive of about 10900 bytes needs three reads, while no single word is near the limit.
// Numbered words make a lost, split or repeated piece visible in the comparison.
TEST_F(ConfTest, WordsAcrossBufferRefills)
{
    /* words cut by the 4096-byte reads come out whole, lines counted */
    std::string  text;
    tokens_t     want = {"t_args"};

    text = "t_args";

    for (int i = 0; i < 2000; i++) {
        std::string  w = "w" + std::to_string(i);
        text += (i % 7 == 0) ? "\n" : " ";
        text += w;
        want.push_back(w);
    }

    // The unknown directive is there for its message: it reports the line reached after all the
    // refills, 287 + 1 = 288.
    text += ";\nnope;";

    EXPECT_EQ(t.parse(text), HLV_CONF_ERROR);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], want);
    EXPECT_EQ(t.last(), "unknown directive \"nope\"" + t.at(288));
}


TEST_F(ConfTest, CommentsLongerThanTheReadBuffer)
{
    /* a comment is no word: it may run past any number of reads */
    std::string  text = "t_args a;\n# " + std::string(9000, 'c')
                        + "\nt_args b # " + std::string(5000, 'd')
                        + "\n c;\nnope;";

    EXPECT_EQ(t.parse(text), HLV_CONF_ERROR);
    EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_args", "a"},
                                               {"t_args", "b", "c"}}));
    EXPECT_EQ(t.last(), "unknown directive \"nope\"" + t.at(5));
}


// Text from the command line goes through the same tokenizer but has no file, so messages end in
// "in command line" instead of a file and line, and blocks are refused.
TEST_F(ConfTest, CommandLineText)
{
    EXPECT_EQ(t.parse_param("t_args a; t_args \"b c\";"), HLV_CONF_OK);
    EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_args", "a"},
                                               {"t_args", "b c"}}));
    // The parse must leave no file behind in the parser state, or later messages would name one.
    EXPECT_EQ(t.cf.conf_file, nullptr);

    EXPECT_EQ(t.parse_param("t_args a"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "unexpected end of parameter, expecting \";\" "
                        "in command line");

    EXPECT_EQ(t.parse_param("t_block { }"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "block directives are not supported in -g option "
                        "in command line");

    EXPECT_EQ(t.parse_param("}"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "unexpected \"}\" in command line");

    // Empty text is not an error; it simply holds no directives.
    EXPECT_EQ(t.parse_param(""), HLV_CONF_OK);
    EXPECT_EQ(t.cf.conf_file, nullptr);
}


// Checks how a complete statement is matched to a command: first the failures, each giving one
// exact message, then the accepted argument counts and the conf pointer a main-level handler
// receives.
TEST_F(ConfTest, Dispatch)
{
    // t_flagx shows that names are compared whole, not by prefix, and t_inner that a known name in
    // the wrong place gets a different message from an unknown one. The counts are tried just
    // outside their limits: t_take7 with six and with eight, t_2more with one.
    const std::vector<std::pair<std::string, std::string>>  cases = {
        { "nope;", "unknown directive \"nope\"" },
        { "t_flagx on;", "unknown directive \"t_flagx\"" },
        { "t_inner a;", "\"t_inner\" directive is not allowed here" },
        { "t_flag on { }", "directive \"t_flag\" is not terminated by \";\"" },
        { "t_block;", "directive \"t_block\" has no opening \"{\"" },
        { "t_block a { }", "invalid number of arguments in \"t_block\" "
          "directive" },
        { "t_flag;", "invalid number of arguments in \"t_flag\" directive" },
        { "t_flag on off;", "invalid number of arguments in \"t_flag\" "
          "directive" },
        { "t_two;", "invalid number of arguments in \"t_two\" directive" },
        { "t_two a b c;", "invalid number of arguments in \"t_two\" "
          "directive" },
        { "t_2more a;", "invalid number of arguments in \"t_2more\" "
          "directive" },
        { "t_bitmask;", "invalid number of arguments in \"t_bitmask\" "
          "directive" },
        { "t_take7 1 2 3 4 5 6;", "invalid number of arguments in "
          "\"t_take7\" directive" },
        { "t_take7 1 2 3 4 5 6 7 8;", "invalid number of arguments in "
          "\"t_take7\" directive" },
        { "t_return x;", "\"t_return\" directive is bad" },
        { "t_types { a b; c { } }", "unexpected \"{\"" },
    };

    for (const auto &c : cases) {
        hlv_test_cycle  t2;

        ASSERT_EQ(t2.add(&test_module, "hlv_test_conf_module"), HLV_OK);
        EXPECT_EQ(t2.parse(c.first), HLV_CONF_ERROR) << c.first;
        EXPECT_EQ(t2.last(), c.second + t2.at(1)) << c.first;
    }

    // The rows above ran t_types and so left words in recorded.
    recorded.clear();
    EXPECT_EQ(t.parse("t_two a; t_two a b; t_2more a b c; t_take7 1 2 3 4 5 6 "
                      "7; t_args; t_types { x y z; w; }"), HLV_CONF_OK)
        << t.last();
    EXPECT_EQ(recorded, (std::vector<tokens_t>{
        {"t_two", "a"}, {"t_two", "a", "b"}, {"t_2more", "a", "b", "c"},
        {"t_take7", "1", "2", "3", "4", "5", "6", "7"}, {"t_args"},
        {"x", "y", "z"}, {"w"}}));

    /* a main-level handler gets the address of its module's slot */
    EXPECT_EQ(t.parse("t_main;"), HLV_CONF_OK);
    EXPECT_EQ(seen_conf, (void *) &t.cycle->conf_ctx[test_module.index]);
}


// Follows a conf pointer from a command's offset, through the context array, to the element for
// the module's ctx_index, both in the block itself and in a file included from it.
TEST_F(ConfTest, BlocksOfAnotherModuleType)
{
    hlv_str_t  file = hlv_string("test");

    // The name is set before the module is added. The cast is needed because the member is a plain
    // char pointer while the literal is const.
    test_srv_module.name = (char *) "hlv_test_srv_module";
    ASSERT_EQ(hlv_add_module(&t.cf, &file, &test_srv_module, NULL), HLV_OK);
    // This call also numbers the modules of the type, so ctx_index may be relied on only after it.
    // As the only one of its type, the module gets 0.
    ASSERT_EQ(hlv_count_modules(t.cycle, TEST_MODULE_TYPE), 1);
    ASSERT_EQ(test_srv_module.ctx_index, 0u);

    // Only its address matters; the value is never read.
    int  srv_conf;
    srv_confs[0] = &srv_conf;

    /* the handler gets its module's element of the context's array */
    t.write("inc.conf", "t_srv b;");
    // One t_srv is in the block and one in the included file. Both must be permitted and recorded
    // in order, which shows that an include keeps the block's type, level and context.
    EXPECT_EQ(t.parse("t_ctx_block { t_srv a; include inc.conf; }"),
              HLV_CONF_OK) << t.last();
    EXPECT_EQ(seen_conf, (void *) &srv_conf);
    EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_srv", "a"},
                                               {"t_srv", "b"}}));

    /* a directive of the wrong module type is known but not allowed */
    EXPECT_EQ(t.parse("t_ctx_block {\n t_inner a;\n}"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "\"t_inner\" directive is not allowed here" + t.at(2));

    EXPECT_EQ(t.parse("t_srv a;"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "\"t_srv\" directive is not allowed here" + t.at(1));

    // test_srv_module outlives this cycle, so it is taken out again and its index returned to
    // unset. Shortening the list by one removes the right entry only because this module was added
    // last.
    t.cycle->modules_n--;
    t.cycle->modules[t.cycle->modules_n] = NULL;
    test_srv_module.ctx_index = HLV_MODULE_UNSET_INDEX;
}


// Covers plain names, patterns, blocks, positions in messages and refused files. Relative names
// are resolved against the cycle's prefix, where t.write() puts the files.
TEST_F(ConfTest, Include)
{
    t.write("a.conf", "t_args a;\n");
    t.write("inc1.conf", "t_args 1;");
    t.write("inc2.conf", "t_args 2;");

    // inc*.conf must bring in inc1 before inc2. A pattern that matches nothing is accepted,
    // whereas a plain name that does not exist, tried further down, is an error.
    EXPECT_EQ(t.parse("include a.conf;\ninclude inc*.conf;\n"
                      "include none*.conf;\nt_args end;\n"), HLV_CONF_OK)
        << t.last();
    EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_args", "a"},
        {"t_args", "1"}, {"t_args", "2"}, {"t_args", "end"}}));

    /* messages of the included file name it; the includer resumes */
    t.write("bad.conf", "\n\nnope;");
    EXPECT_EQ(t.parse("include bad.conf;"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "unknown directive \"nope\"" + t.at(3, "bad.conf"));

    EXPECT_EQ(t.parse("t_args x;\ninclude missing.conf;"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "open() \"" + t.prefix + "missing.conf\" failed "
                        "(2: No such file or directory)" + t.at(2));

    /* an included file sees the block it is included in */
    t.write("inner.conf", "t_inner i;");
    // The same cycle has already recorded the words of the parses above.
    recorded.clear();
    EXPECT_EQ(t.parse("t_block { include inner.conf; }"), HLV_CONF_OK)
        << t.last();
    EXPECT_EQ(recorded, (std::vector<tokens_t>{{"t_inner", "i"}}));

    /*
     * a file already being read is refused however it is named, where
     * it is named; so is anything not a regular file, and a FIFO without
     * waiting for a writer
     */
    t.write("self.conf", "t_args s;\ninclude ./self.conf;\n");
    t.write("ping.conf", "include pong.conf;\n");
    t.write("pong.conf", "t_args p;\ninclude " + t.prefix + "ping.conf;\n");
    // Opening a FIFO for reading normally blocks until a writer appears, so a parser that opened
    // it in the ordinary way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo((t.prefix + "fifo.conf").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((t.prefix + "dir.conf").c_str(), 0700), 0);

    struct {
        std::string  text, error;
    } refused[] = {
        { "include self.conf;", "\"" + t.prefix + "./self.conf\" is already "
          "being included" + t.at(2, "self.conf") },
        { "include ping.conf;", "\"" + t.prefix + "ping.conf\" is already "
          "being included" + t.at(2, "pong.conf") },
        { "t_args a;\ninclude fifo.conf;", "\"" + t.prefix + "fifo.conf\" "
          "is not a regular file" + t.at(2) },
        { "include dir.conf;", "\"" + t.prefix + "dir.conf\" is not a "
          "regular file" + t.at(1) },
    };

    // The rows share one cycle, so messages pile up and only the last one is compared.
    for (auto &r : refused) {
        EXPECT_EQ(t.parse(r.text), HLV_CONF_ERROR) << r.text;
        EXPECT_EQ(t.last(), r.error);
        EXPECT_EQ(t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }

    /* the main file is opened with no position to report */
    hlv_str_t  missing = hlv_string("/nonexistent/halvo.conf");
    // Without a current file the message must end after the system error, with no "in FILE:LINE"
    // part.
    t.cf.conf_file = NULL;
    EXPECT_EQ(hlv_conf_parse(&t.cf, &missing), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "open() \"/nonexistent/halvo.conf\" failed "
                        "(2: No such file or directory)");
}


// With dumping on, the cycle keeps a copy of each file read, under its full name. The copies are
// compared byte for byte, comments included.
TEST_F(ConfTest, DumpKeepsEachFileOnce)
{
    hlv_dump_config = 1;

    std::string  inc = "t_args 1;\n# comment\n";
    t.write("inc.conf", inc);

    std::string  main = "include inc.conf;\ninclude inc.conf;\n";
    EXPECT_EQ(t.parse(main), HLV_CONF_OK) << t.last();
    // The second include is still parsed; only its dump entry is left out. So two directives are
    // recorded, while the dump holds the main file and one inc.conf.
    EXPECT_EQ(recorded.size(), 2u);

    ASSERT_EQ(t.cycle->config_dump.nelts, 2u);
    auto *cd = hlv_array_elts<hlv_conf_dump_t>(&t.cycle->config_dump);

    EXPECT_EQ(std::string((char *) cd[0].name.data, cd[0].name.len),
              t.prefix + "test.conf");
    EXPECT_EQ(std::string((char *) cd[0].buffer->pos,
                          cd[0].buffer->last - cd[0].buffer->pos), main);
    EXPECT_EQ(std::string((char *) cd[1].name.data, cd[1].name.len),
              t.prefix + "inc.conf");
    EXPECT_EQ(std::string((char *) cd[1].buffer->pos,
                          cd[1].buffer->last - cd[1].buffer->pos), inc);

    /* a file larger than the read buffer is dumped whole */
    std::string  big;
    // The lines add up to 11890 bytes, almost three times the read buffer, so a copy taken from
    // the first read alone would be too short.
    for (int i = 0; i < 1000; i++) {
        big += "t_args " + std::to_string(i) + ";\n";
    }
    EXPECT_EQ(t.parse(big, "big.conf"), HLV_CONF_OK);
    ASSERT_EQ(t.cycle->config_dump.nelts, 3u);
    // The element pointer is fetched again after each parse, because adding an entry may move the
    // array's storage.
    cd = hlv_array_elts<hlv_conf_dump_t>(&t.cycle->config_dump);
    EXPECT_EQ(std::string((char *) cd[2].buffer->pos,
                          cd[2].buffer->last - cd[2].buffer->pos), big);

    // An empty file still gets an entry, with a buffer of zero length.
    EXPECT_EQ(t.parse("", "empty.conf"), HLV_CONF_OK);
    ASSERT_EQ(t.cycle->config_dump.nelts, 4u);
    cd = hlv_array_elts<hlv_conf_dump_t>(&t.cycle->config_dump);
    EXPECT_EQ(cd[3].buffer->last, cd[3].buffer->pos);
}


// Valid input for the setters, partly at the edges: 10 and 5 are exactly the limits of t_bounded
// and t_at_least, and ON and BeTa show that case is ignored. Repeating t_str_array or t_keyval
// appends an element instead of being a duplicate.
TEST_F(ConfTest, SlotSetters)
{
    EXPECT_EQ(t.parse("t_flag ON; t_str s; t_str_array x; t_str_array y;\n"
                      "t_keyval k1 v1; t_keyval k2 v2; t_num 12;\n"
                      "t_bounded 10; t_at_least 5; t_enum BeTa;\n"
                      "t_bitmask a c;\n"), HLV_CONF_OK) << t.last();

    test_conf_t  *c = conf();

    EXPECT_EQ(c->flag, 1);
    EXPECT_EQ(std::string((char *) c->str.data, c->str.len), "s");
    // The pointer starts as the unset mark, not null, so this is the check that makes the
    // dereference below valid.
    ASSERT_NE(c->str_array, HLV_CONF_UNSET_PTR);
    ASSERT_EQ(c->str_array->nelts, 2u);
    EXPECT_EQ(hlv_array_elts<hlv_str_t>(c->str_array)[1].len, 1u);
    EXPECT_EQ(hlv_array_elts<hlv_str_t>(c->str_array)[1].data[0], 'y');
    ASSERT_NE(c->keyval, nullptr);
    ASSERT_EQ(c->keyval->nelts, 2u);
    hlv_keyval_t  *kv = hlv_array_elts<hlv_keyval_t>(c->keyval);
    // Comparing as C strings relies on the parser ending each stored word with a NUL byte.
    EXPECT_STREQ((char *) kv[1].key.data, "k2");
    EXPECT_STREQ((char *) kv[1].value.data, "v2");
    EXPECT_EQ(c->bounded, 10);
    EXPECT_EQ(c->at_least, 5);
    EXPECT_EQ(c->enm, 2u);
    EXPECT_EQ(c->bitmask, 0x0au);
    EXPECT_TRUE(t.lines.empty()) << t.last();
}


// Units depend on the setter: 1s stored in milliseconds is 1000, 1m stored in seconds is 60, and k
// multiplies by 1024, so 10k is 10240. A plain 0 for t_num is a real value, distinct from unset.
TEST_F(ConfTest, SlotSetterValues)
{
    EXPECT_EQ(t.parse("t_size 10k; t_off 2g; t_msec 1s; t_sec 1m;\n"
                      "t_bufs 8 4k; t_num 0;"), HLV_CONF_OK) << t.last();

    test_conf_t  *c = conf();

    EXPECT_EQ(c->size, 10240u);
    // The cast applies to the first 2, so the whole product is computed as off_t. In int,
    // 2147483648 would overflow.
    EXPECT_EQ(c->off, (off_t) 2 * 1024 * 1024 * 1024);
    EXPECT_EQ(c->msec, 1000u);
    EXPECT_EQ(c->sec, 60);
    EXPECT_EQ(c->bufs.num, 8);
    EXPECT_EQ(c->bufs.size, 4096u);
    EXPECT_EQ(c->num, 0);
}


// Bad values and repeats, each with its exact message. "t_size 1g" is refused although t_off takes
// g, "1y1y" uses a unit twice, and both the count and the size of t_bufs must be above zero.
// Repeating an equal value is still a duplicate.
TEST_F(ConfTest, SlotSetterErrors)
{
    const std::vector<std::pair<std::string, std::string>>  cases = {
        { "t_flag yes;", "invalid value \"yes\" in \"t_flag\" directive, "
          "it must be \"on\" or \"off\"" },
        { "t_flag off; t_flag off;", "\"t_flag\" directive is duplicate" },
        { "t_str a; t_str b;", "\"t_str\" directive is duplicate" },
        { "t_num 1; t_num 1;", "\"t_num\" directive is duplicate" },
        { "t_num x;", "\"t_num\" directive invalid number" },
        { "t_num -;", "\"t_num\" directive invalid number" },
        { "t_bounded 11;", "value must be between 1 and 10" },
        { "t_bounded 0;", "value must be between 1 and 10" },
        { "t_at_least 4;", "value must be equal to or greater than 5" },
        { "t_size 1; t_size 1;", "\"t_size\" directive is duplicate" },
        { "t_size 1g;", "\"t_size\" directive invalid value" },
        { "t_off 1t;", "\"t_off\" directive invalid value" },
        { "t_off 1; t_off 1;", "\"t_off\" directive is duplicate" },
        { "t_msec 1x;", "\"t_msec\" directive invalid value" },
        { "t_msec 1; t_msec 1;", "\"t_msec\" directive is duplicate" },
        { "t_sec 1y1y;", "\"t_sec\" directive invalid value" },
        { "t_sec 1; t_sec 1;", "\"t_sec\" directive is duplicate" },
        { "t_bufs 0 4k;", "\"t_bufs\" directive invalid value" },
        { "t_bufs x 4k;", "\"t_bufs\" directive invalid value" },
        { "t_bufs 4 0;", "\"t_bufs\" directive invalid value" },
        { "t_bufs 4 4x;", "\"t_bufs\" directive invalid value" },
        { "t_bufs 4 4k; t_bufs 4 4k;", "\"t_bufs\" directive is duplicate" },
        { "t_enum gamma;", "invalid value \"gamma\"" },
        { "t_enum alph;", "invalid value \"alph\"" },
        { "t_enum alpha; t_enum beta;", "\"t_enum\" directive is duplicate" },
        { "t_bitmask a z;", "invalid value \"z\"" },
    };

    for (const auto &c : cases) {
        hlv_test_cycle  t2;

        ASSERT_EQ(t2.add(&test_module, "hlv_test_conf_module"), HLV_OK);
        EXPECT_EQ(t2.parse(c.first), HLV_CONF_ERROR) << c.first;
        // Calling back() on an empty vector is undefined, so a row that logged nothing has to stop
        // here.
        ASSERT_FALSE(t2.lines.empty()) << c.first;
        EXPECT_EQ(t2.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
        EXPECT_EQ(t2.last(), c.second + t2.at(1)) << c.first;
    }
}


TEST_F(ConfTest, RepeatsThatOnlyWarn)
{
    EXPECT_EQ(t.parse("t_bitmask a b a;\nt_bitmask b;\nt_old x;"),
              HLV_CONF_OK);
    EXPECT_EQ(conf()->bitmask, 0x06u);

    // Requiring exactly three lines also shows that the first use of each value is silent.
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.lines[0].level, (hlv_uint_t) HLV_LOG_WARN);
    EXPECT_EQ(t.lines[0].text, "duplicate value \"a\"" + t.at(1));
    EXPECT_EQ(t.lines[1].text, "duplicate value \"b\"" + t.at(2));
    EXPECT_EQ(t.lines[2].level, (hlv_uint_t) HLV_LOG_WARN);
    EXPECT_EQ(t.lines[2].text, "the \"t_old\" directive is deprecated, use "
                               "the \"t_str\" directive instead" + t.at(3));
    EXPECT_STREQ((char *) conf()->old.data, "x");
}


// Each merge changes its first argument in place: a set value stays, otherwise the parent's is
// taken, and the default only if both are unset.
TEST(ConfMerge, ValuesTakeParentThenDefault)
{
    hlv_flag_t  flag = HLV_CONF_UNSET;
    hlv_conf_merge_value(flag, HLV_CONF_UNSET, 1);
    EXPECT_EQ(flag, 1);

    flag = HLV_CONF_UNSET;
    // A parent of 0 is a set value and must win over the default of 1; testing for zero in place
    // of the unset mark would give 1.
    hlv_conf_merge_value(flag, 0, 1);
    EXPECT_EQ(flag, 0);

    flag = 0;
    hlv_conf_merge_value(flag, 1, 1);
    EXPECT_EQ(flag, 0);

    /* all ones in each width counts as unset */
    hlv_msec_t  ms = HLV_CONF_UNSET_MSEC, prev_ms = HLV_CONF_UNSET_MSEC;
    hlv_conf_merge_msec_value(ms, prev_ms, 60000);
    EXPECT_EQ(ms, 60000u);

    size_t  sz = HLV_CONF_UNSET_SIZE;
    hlv_conf_merge_size_value(sz, 4096, 8192);
    EXPECT_EQ(sz, 4096u);

    off_t  off = HLV_CONF_UNSET;
    hlv_conf_merge_off_value(off, HLV_CONF_UNSET, 0);
    EXPECT_EQ(off, 0);

    time_t  sec = HLV_CONF_UNSET;
    hlv_conf_merge_sec_value(sec, 5, 10);
    EXPECT_EQ(sec, 5);

    hlv_uint_t  u = HLV_CONF_UNSET_UINT;
    hlv_conf_merge_uint_value(u, HLV_CONF_UNSET_UINT, 3);
    EXPECT_EQ(u, 3u);

    // u already holds 3 from the merge, so the default of 7 must not replace it; only after being
    // made unset again does it become 7.
    hlv_conf_init_value(u, 7);
    EXPECT_EQ(u, 3u);
    u = HLV_CONF_UNSET_UINT;
    hlv_conf_init_uint_value(u, 7);
    EXPECT_EQ(u, 7u);
}


// Gives the pointer merge a function of the log handler type; only its address is used.
u_char *
test_handler(hlv_log_t *, u_char *buf, size_t)
{
    return buf;
}

// These types have different notions of unset: pointers use an all-ones mark, while buffers and
// masks use zero. Each merge is tried with the default and with the parent as the source.
TEST(ConfMerge, PointersStringsBufsAndMasks)
{
    // x and y are never read; their addresses merely serve as two distinct pointers.
    int          x, y;
    int         *p = HLV_CONF_UNSET_PTR, *unset = HLV_CONF_UNSET_PTR;
    hlv_array_t *a = HLV_CONF_UNSET_PTR;

    EXPECT_TRUE(p == HLV_CONF_UNSET_PTR);
    EXPECT_EQ((uintptr_t) a, (uintptr_t) -1);

    hlv_conf_merge_ptr_value(p, unset, &x);
    EXPECT_EQ(p, &x);
    p = HLV_CONF_UNSET_PTR;
    hlv_conf_merge_ptr_value(p, &y, &x);
    EXPECT_EQ(p, &y);
    // Null is a value someone set, so it must survive the merge and not be replaced by the
    // parent's &y.
    p = NULL;
    hlv_conf_merge_ptr_value(p, &y, &x);
    EXPECT_EQ(p, nullptr);
    hlv_conf_init_ptr_value(a, NULL);
    EXPECT_EQ(a, nullptr);

    /* handlers are pointers too */
    hlv_log_handler_pt  h = HLV_CONF_UNSET_PTR, ph = HLV_CONF_UNSET_PTR;
    hlv_conf_merge_ptr_value(h, ph, test_handler);
    EXPECT_EQ(h, test_handler);

    hlv_str_t  s = hlv_null_string, prev = hlv_null_string;
    hlv_conf_merge_str_value(s, prev, "default");
    EXPECT_EQ(std::string((char *) s.data, s.len), "default");

    hlv_str_t  s2 = hlv_null_string, prev2 = hlv_string("parent");
    hlv_conf_merge_str_value(s2, prev2, "default");
    EXPECT_EQ(std::string((char *) s2.data, s2.len), "parent");

    /* an empty string that was set is kept */
    hlv_str_t  s3 = { 0, (u_char *) "" };
    hlv_conf_merge_str_value(s3, prev2, "default");
    EXPECT_EQ(s3.len, 0u);

    hlv_bufs_t  b = { 0, 0 }, pb = { 0, 0 };
    hlv_conf_merge_bufs_value(b, pb, 8, 4096);
    EXPECT_EQ(b.num, 8);
    EXPECT_EQ(b.size, 4096u);
    // Number and size are taken as a pair from one source: a parent of 4 and 8192 is used whole,
    // and nothing from the default is mixed in.
    hlv_bufs_t  b2 = { 0, 0 }, pb2 = { 4, 8192 };
    hlv_conf_merge_bufs_value(b2, pb2, 8, 4096);
    EXPECT_EQ(b2.num, 4);
    EXPECT_EQ(b2.size, 8192u);

    hlv_uint_t  m = 0;
    hlv_conf_merge_bitmask_value(m, 0, 0x6);
    EXPECT_EQ(m, 0x6u);
    // The parent's mask replaces the default and is not combined with it: the result is 0x8, not
    // 0x8 | 0x6 = 0xe.
    m = 0;
    hlv_conf_merge_bitmask_value(m, 0x8, 0x6);
    EXPECT_EQ(m, 0x8u);
}


/* the open-file registry shares named files, never standard error */
TEST_F(ConfTest, OpenFiles)
{
    hlv_str_t  rel = hlv_string("logs/a.log");
    // 10 is the length of "logs/a.log". The data pointer is set below, once the string that owns
    // the text exists.
    hlv_str_t  abs_name = { t.prefix.size() + 10, nullptr };
    std::string  full = t.prefix + "logs/a.log";

    abs_name.data = (u_char *) full.c_str();

    hlv_open_file_t  *f1 = hlv_conf_open_file(t.cycle, &rel);
    hlv_open_file_t  *f2 = hlv_conf_open_file(t.cycle, &abs_name);

    ASSERT_NE(f1, nullptr);
    // The relative name is completed with the prefix before the lookup, so both spellings find one
    // entry.
    EXPECT_EQ(f1, f2);
    // Registering a name does not open the file; the descriptor stays invalid at this point.
    EXPECT_EQ(f1->fd, HLV_INVALID_FILE);
    EXPECT_EQ(std::string((char *) f1->name.data, f1->name.len), full);
    EXPECT_EQ(f1->flush, nullptr);

    hlv_str_t  empty = hlv_null_string;
    hlv_open_file_t  *e1 = hlv_conf_open_file(t.cycle, &empty);
    hlv_open_file_t  *e2 = hlv_conf_open_file(t.cycle, &empty);

    ASSERT_NE(e1, nullptr);
    // An empty name stands for standard error and gets a new entry each time. With the one shared
    // log file that makes three entries.
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e1->fd, hlv_stderr);
    EXPECT_EQ(e2->fd, hlv_stderr);
    EXPECT_EQ(e1->name.len, 0u);
    EXPECT_EQ(t.cycle->open_files.part.nelts, 3u);
}


// Sum of the name lengths seen by test_flush, set to 0 just before the module's exit handler runs.
int  flushed;

// Adds the name's length instead of counting calls, so the total also depends on which files were
// reached.
void
test_flush(hlv_open_file_t *file, hlv_log_t *)
{
    flushed += (int) file->name.len;
}

TEST_F(ConfTest, FlushAtExitReachesEveryPart)
{
    /* more entries than the first part holds */
    for (int i = 0; i < 30; i++) {
        std::string  name = "f" + std::to_string(i);
        hlv_str_t    s;

        s.len = name.size();
        // The name is allocated from the pool because the local string is destroyed at the end of
        // each pass, while the registry entry lives on.
        s.data = (u_char *) hlv_pnalloc(t.pool, s.len);
        memcpy(s.data, name.data(), s.len);

        hlv_open_file_t  *f = hlv_conf_open_file(t.cycle, &s);
        ASSERT_NE(f, nullptr);

        // The odd entries keep a null flush, so the walk must skip them instead of calling through
        // it.
        if (i % 2 == 0) {
            f->flush = test_flush;
        }
    }

    flushed = 0;
    ASSERT_NE(hlv_conf_module.exit_process, nullptr);
    hlv_conf_module.exit_process(t.cycle);

    /* even i: 5 names of prefix + 2 characters, 10 of prefix + 3 */
    EXPECT_EQ(flushed, (int) (5 * (t.prefix.size() + 2)
                              + 10 * (t.prefix.size() + 3)));
}


// test_module is not added here: the tests use the error_log directive that the cycle knows
// without it, and inspect the chain of logs it builds.
struct ErrorLogTest : ::testing::Test {
    hlv_test_cycle  t;

    // The first node is a member of the cycle itself, so its address is fixed. A log that sorts to
    // the front has to take over this node, as nothing can be linked before it.
    hlv_log_t *head() { return &t.cycle->new_log; }

    // Needs a log whose file is already set, that is, after a successful error_log or
    // hlv_log_open_default().
    std::string
    name_of(hlv_log_t *log)
    {
        return std::string((char *) log->file->name.data, log->file->name.len);
    }
};

// Starts with one log at the default level, then adds three more on the same cycle. The order
// given is err, warn, info, debug, so each new log has to move to the front.
TEST_F(ErrorLogTest, TargetsAndLevels)
{
    EXPECT_EQ(t.parse("error_log logs/a.log;"), HLV_CONF_OK) << t.last();
    EXPECT_EQ(head()->log_level, (hlv_uint_t) HLV_LOG_ERR);
    EXPECT_EQ(name_of(head()), t.prefix + "logs/a.log");
    EXPECT_EQ(head()->next, nullptr);

    /* the same path twice is one file; stderr twice is two entries */
    EXPECT_EQ(t.parse("error_log logs/a.log warn;\nerror_log stderr info;\n"
                      "error_log stderr debug;"), HLV_CONF_OK) << t.last();
    // One entry for a.log, used by two logs, and one for each stderr line.
    EXPECT_EQ(t.cycle->open_files.part.nelts, 3u);
    EXPECT_EQ(t.cycle->log_use_stderr, 1u);

    /* the chain stays sorted, highest level first, on the same head */
    std::vector<hlv_uint_t>  levels;
    for (hlv_log_t *l = head(); l; l = l->next) {
        levels.push_back(l->log_level);
    }
    EXPECT_EQ(levels, (std::vector<hlv_uint_t>{
        HLV_LOG_DEBUG_ALL, HLV_LOG_INFO, HLV_LOG_WARN, HLV_LOG_ERR}));
    EXPECT_EQ(head()->file->fd, hlv_stderr);
    // The third and fourth nodes are the warn and err logs, which point to the same a.log entry.
    EXPECT_EQ(head()->next->next->file, head()->next->next->next->file);
}

TEST_F(ErrorLogTest, LevelWords)
{
    // A severity word sets one level, while several debug_ words combine: debug_core and
    // debug_stream give the two bits together. Plain debug turns on all of them.
    const std::vector<std::pair<std::string, hlv_uint_t>>  good = {
        { "error_log x.log emerg;", HLV_LOG_EMERG },
        { "error_log x.log notice;", HLV_LOG_NOTICE },
        { "error_log x.log debug;", HLV_LOG_DEBUG_ALL },
        { "error_log x.log debug_http;", HLV_LOG_DEBUG_HTTP },
        { "error_log x.log debug_core debug_stream;",
          HLV_LOG_DEBUG_CORE|HLV_LOG_DEBUG_STREAM },
    };

    for (const auto &c : good) {
        hlv_test_cycle  t2;

        EXPECT_EQ(t2.parse(c.first), HLV_CONF_OK) << c.first << t2.last();
        EXPECT_EQ(t2.cycle->new_log.log_level, c.second) << c.first;
    }

    // A second severity word is a duplicate, also after a debug_ word, but a debug_ word after a
    // severity is invalid. Unlike t_enum values, level words are case-sensitive: "Error" is
    // refused.
    const std::vector<std::pair<std::string, std::string>>  bad = {
        { "error_log x.log error warn;", "duplicate log level \"warn\"" },
        { "error_log x.log debug_http error;",
          "duplicate log level \"error\"" },
        { "error_log x.log error debug_http;",
          "invalid log level \"debug_http\"" },
        { "error_log x.log loud;", "invalid log level \"loud\"" },
        { "error_log x.log Error;", "invalid log level \"Error\"" },
        { "error_log memory:32m debug;",
          "halvo was built without debug support" },
        { "error_log;", "invalid number of arguments in \"error_log\" "
          "directive" },
    };

    for (const auto &c : bad) {
        hlv_test_cycle  t2;

        EXPECT_EQ(t2.parse(c.first), HLV_CONF_ERROR) << c.first;
        EXPECT_EQ(t2.last(), c.second + t2.at(1)) << c.first;
        EXPECT_EQ(t2.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }
}

// Levels are compared as numbers, so a log given only a debug bit must still rank at or above
// HLV_LOG_DEBUG, or ordinary messages would be dropped from it.
TEST_F(ErrorLogTest, DebugMaskAdmitsEveryLevel)
{
    EXPECT_EQ(t.parse("error_log x.log debug_http;"), HLV_CONF_OK);
    EXPECT_GE(head()->log_level, (hlv_uint_t) HLV_LOG_DEBUG);
}

TEST_F(ErrorLogTest, DefaultLog)
{
    // error_log only points into this string, so it has to live as long as both cycles use it.
    std::string  def = t.prefix + "default.log";

    t.cycle->error_log.data = (u_char *) def.c_str();
    t.cycle->error_log.len = def.size();

    /* nothing configured: the placeholder head takes the default file */
    ASSERT_EQ(hlv_log_open_default(t.cycle), HLV_OK);
    EXPECT_EQ(head()->log_level, (hlv_uint_t) HLV_LOG_ERR);
    EXPECT_EQ(name_of(head()), def);

    /* a configured file leaves everything alone */
    hlv_test_cycle  t2;
    t2.cycle->error_log = t.cycle->error_log;
    EXPECT_EQ(t2.parse("error_log a.log info;"), HLV_CONF_OK);
    ASSERT_EQ(hlv_log_open_default(t2.cycle), HLV_OK);
    EXPECT_EQ(t2.cycle->new_log.next, nullptr);
    EXPECT_EQ(t2.cycle->open_files.part.nelts, 1u);
}

// Uses a real temporary file and the process's own descriptor 2, then checks by inode and by
// content where standard error leads.
TEST_F(ErrorLogTest, RedirectStderr)
{
    char  name[] = "/tmp/hlv_test_redirect_XXXXXX";
    int   fd = mkstemp(name);
    // The redirection affects the whole process, so the original descriptor 2 is kept to be put
    // back below.
    int   saved = dup(2);

    // Both objects live on this stack frame, so the cycle's log pointer has to be returned to
    // t.log before the function ends.
    hlv_open_file_t  file{};
    hlv_log_t        log{};

    file.fd = fd;
    log.file = &file;
    log.log_level = HLV_LOG_ERR;
    t.cycle->log = &log;

    struct stat  st, log_st;
    ASSERT_EQ(fstat(fd, &log_st), 0);

    /* a cycle that logs to stderr keeps it */
    t.cycle->log_use_stderr = 1;
    EXPECT_EQ(hlv_log_redirect_stderr(t.cycle), HLV_OK);
    ASSERT_EQ(fstat(2, &st), 0);
    EXPECT_NE(st.st_ino, log_st.st_ino);

    t.cycle->log_use_stderr = 0;
    EXPECT_EQ(hlv_log_redirect_stderr(t.cycle), HLV_OK);
    // Writes straight to descriptor 2, past any stdio buffering; the text is exactly 10 bytes.
    EXPECT_EQ(write(2, "to the log", 10), 10);

    // Put back before the result is examined, so that later error output goes to its usual place
    // and not into the temporary file.
    dup2(saved, 2);
    close(saved);

    char     buf[32] = {};
    // Reads from offset 0 whatever the file position is after the write. On failure n is negative,
    // so the next line turns it into an empty string instead of a huge length.
    ssize_t  n = pread(fd, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to the log");

    close(fd);
    unlink(name);
    t.cycle->log = &t.log;
}

// hlv_log_abort() is given no log, yet its message must arrive in this cycle's lines.
TEST_F(ErrorLogTest, AbortLogsAtAlertOnTheCurrentCycle)
{
    // Cleared so that the "(2: ...)" part can come only from the code passed as an argument.
    errno = 0;
    hlv_log_abort(HLV_ENOENT, "failed to %s %d", "do", 7);
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].level, (hlv_uint_t) HLV_LOG_ALERT);
    EXPECT_EQ(t.lines[0].text,
              "failed to do 7 (2: No such file or directory)");

    std::string  long_text(3000, 'z');
    // With an error code of 0 nothing is appended, and a text of 3000 characters is cut to 1023.
    hlv_log_abort(0, "%s", long_text.c_str());
    EXPECT_EQ(t.lines.back().text, std::string(1023, 'z'));
}

// Splits "name=value" at the first "=" and looks the name up in a table, returning its id.
// Anything without an exact, case-sensitive name followed by "=" gives HLV_DECLINED.
TEST(ConfParams, NameEqualsValueFromATable)
{
    // "max" stands before "max_size" on purpose for the test: a lookup that accepted a prefix
    // would return 1 for "max_size=1m". The null name ends the table.
    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("max"), 1 },
        { hlv_string("max_size"), 2 },
        { hlv_string("in"), 3 },
        { hlv_null_string, 0 }
    };

    // "in=a=b" keeps the second "=" in its value, and "max=" matches with an empty one. "ma" and
    // "maxi" are one character short of and beyond a known name.
    static const struct {
        const char  *arg;
        hlv_int_t    id;
        const char  *value;
    } cases[] = {
        { "max=10", 1, "10" },
        { "max_size=1m", 2, "1m" },
        { "max=", 1, "" },
        { "in=a=b", 3, "a=b" },
        { "max", HLV_DECLINED, "" },
        { "MAX=1", HLV_DECLINED, "" },
        { "maxi=1", HLV_DECLINED, "" },
        { "ma=1", HLV_DECLINED, "" },
        { "=1", HLV_DECLINED, "" },
        { "", HLV_DECLINED, "" },
    };

    for (const auto &c : cases) {
        hlv_str_t  arg = { strlen(c.arg), (u_char *) c.arg };
        // Reset for each row, so a declined argument is checked against an empty value and not the
        // previous row's.
        hlv_str_t  value = hlv_null_string;

        EXPECT_EQ(hlv_conf_match_param(&arg, params, &value), c.id) << c.arg;
        EXPECT_EQ(std::string((char *) value.data, value.len), c.value)
            << c.arg;
    }

    /* the length decides, not a terminator: "max" cut from "max=1" */
    hlv_str_t  cut = { 3, (u_char *) "max=1" };
    hlv_str_t  value = hlv_null_string;

    EXPECT_EQ(hlv_conf_match_param(&cut, params, &value), HLV_DECLINED);
}

} /* namespace */
