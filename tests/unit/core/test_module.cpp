/*
 * Tests how modules are registered, numbered, initialised and loaded at run time. The
 * ModuleRegistry tests work on bare test cycles, some by writing module pointers straight into the
 * cycle's table. The ModuleTest ones compile one embedded source into six shared objects, once for
 * the suite, and load them through a directive that a small host module adds. The directory and
 * any build error are kept in shared strings, and the set-up of each such test fails on a stored
 * error. host() has to run before parse(), as it supplies both the directive and the prefix that
 * object names are resolved against.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <hlv_event.h>

#include "hlv_test_cycle.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

/*
 * A module built apart from the program, as a shared object against its
 * headers; macros make the broken variants.
 */
const char  *dyn_source = R"(
#include <hlv_config.h>
#include <hlv_core.h>

#define STR_(x)  #x
#define STR(x)   STR_(x)

#ifndef TEST_NAME
#define TEST_NAME  hlv_test_dyn_module
#endif

static void *
dyn_create_conf(hlv_cycle_t *cycle)
{
    hlv_int_t  *v = hlv_palloc_type<hlv_int_t>(cycle->pool);

    if (v) {
        *v = HLV_CONF_UNSET;
    }

    return v;
}

static hlv_command_t  dyn_commands[] = {
    { .name = hlv_string("dyn_value"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot },
      hlv_null_command
};

static hlv_core_module_t  dyn_ctx = {
    .name = hlv_string("dyn"),
    .create_conf = dyn_create_conf,
};

static hlv_module_t  dyn_module = {
#ifdef TEST_VERSION
    .version = TEST_VERSION,
#endif
#ifdef TEST_SIGNATURE
    .signature = TEST_SIGNATURE,
#endif
    .ctx = &dyn_ctx,
    .commands = dyn_commands,
    .type = HLV_CORE_MODULE,
};

extern "C" {

hlv_module_t  *hlv_modules[] = { &dyn_module, NULL };

#ifndef TEST_NO_NAMES
char  *hlv_module_names[] = { (char *) STR(TEST_NAME), NULL };
#endif

#ifdef TEST_ORDER
char  *hlv_module_order[] = {
    (char *) STR(TEST_NAME), (char *) "hlv_conf_module",
    (char *) "hlv_nonexistent_module", (char *) "hlv_errlog_module", NULL
};
#endif

}
)";


std::string  so_dir;
// Ends in a slash because the prefix and the name are simply joined: "good.so" becomes so_dir +
// "/good.so". Cycles borrow this buffer, so it must not change while one of them lives.
std::string  so_prefix;
std::string  so_error;   /* why the objects could not be built */

// Passes everything on unchanged, so the real loader runs inside the configuration parser and with
// the parser's own hlv_conf_t.
char *
test_load(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return hlv_load_module(cf, cmd, conf);
}

hlv_command_t  host_commands[] = {
    { .name = hlv_string("load_module"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = test_load },
      hlv_null_command
};

hlv_core_module_t  host_ctx = { .name = hlv_string("host") };

// Version and signature are left out here, as in the good variant of the embedded source, so the
// defaults of the headers apply.
hlv_module_t  host_module = {
    .ctx = &host_ctx,
    .commands = host_commands,
    .type = HLV_CORE_MODULE,
};


// The objects are built once and shared by the tests of this fixture, so no test may change what
// lies in so_dir.
struct ModuleTest : ::testing::Test {

    /* a failure here fails every test rather than skipping them */
    static void SetUpTestSuite()
    {
        const char  *objs = getenv("HLV_TEST_OBJS");

        // Returns before the directory is made. The text reaches the user through SetUp(), which
        // compares so_error with an empty string.
        if (objs == nullptr) {
            so_error = "HLV_TEST_OBJS is set by ctest";
            return;
        }

        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char  tmpl[] = "/tmp/hlv_test_module_XXXXXX";
        so_dir = mkdtemp(tmpl);
        so_prefix = so_dir + "/";

        std::string  source = so_dir + "/dyn.cpp";
        FILE *f = fopen(source.c_str(), "w");

        if (f == nullptr) {
            so_error = "cannot write " + source;
            return;
        }

        fputs(dyn_source, f);
        fclose(f);

        // The command is left open at its end: each variant appends its macros and its output name
        // after the source path.
        std::string  cxx = hlv_test_module_cxx(objs) + source;

        // Each variant departs from the embedded source in what it is named for. The version is
        // one below the expected 1023001, and the signature differs from the expected one in its
        // last digit alone. The outer single quotes around that macro keep the shell from removing
        // the double quotes, so that it still expands to a string literal.
        const std::pair<const char *, const char *>  variants[] = {
            { "good.so", "" },
            { "version.so", "-DTEST_VERSION=1023000" },
            { "signature.so",
              "'-DTEST_SIGNATURE=\"8,4,8,0000111111010111001110111111010111\"'" },
            { "static.so", "-DTEST_NAME=hlv_conf_module" },
            { "nonames.so", "-DTEST_NO_NAMES -DTEST_NAME=hlv_test_nonames" },
            { "order.so", "-DTEST_ORDER -DTEST_NAME=hlv_test_order_module" },
        };

        // The cd comes first because the output names are relative. The compilers then run side by
        // side inside the group.
        std::string  cmd = "cd " + so_dir + " && (";

        for (const auto &v : variants) {
            cmd += cxx + " " + v.second + " -o " + v.first + " & ";
        }

        // A plain wait returns 0 whatever became of the jobs, so it cannot report a failed
        // compiler. The ls does: a variant that was not built has no file, ls fails, and so does
        // the whole command.
        cmd += "wait) && ls";

        for (const auto &v : variants) {
            cmd += std::string(" ") + v.first;
        }

        cmd += " > /dev/null";

        if (system(cmd.c_str()) != 0) {
            so_error = "failed: " + cmd;
        }
    }

    void SetUp() override
    {
        ASSERT_EQ(so_error, "");
    }

    static void TearDownTestSuite()
    {
        // The result is negated before the cast because gcc still warns about an ignored result
        // when it sees only a cast to void.
        std::string  cmd = "rm -rf '" + so_dir + "'";
        (void) !system(cmd.c_str());
    }

    // Prepares a cycle for load_module. The prefix points into so_prefix and is not a copy. The
    // function returns void because ASSERT_EQ needs that; a failed assertion leaves host() but not
    // the test that called it.
    static void
    host(hlv_test_cycle &t)
    {
        t.cycle->prefix.data = (u_char *) so_prefix.c_str();
        t.cycle->prefix.len = so_prefix.size();
        ASSERT_EQ(t.add(&host_module, "hlv_test_host_module"), HLV_OK);
    }

    // Walks the cycle's table up to its null entry. *pos is written only when the name is found,
    // so callers assert the result before they read the position.
    static hlv_module_t *
    find(hlv_test_cycle &t, const char *name, hlv_uint_t *pos = nullptr)
    {
        for (hlv_uint_t i = 0; t.cycle->modules[i]; i++) {
            if (strcmp(t.cycle->modules[i]->name, name) == 0) {
                if (pos) {
                    *pos = i;
                }
                return t.cycle->modules[i];
            }
        }

        return nullptr;
    }
};


TEST(ModuleRegistry, StaticTableIsNumberedInOrder)
{
    hlv_test_cycle  t;

    ASSERT_GE(hlv_modules_n, 3u);

    // Position, index, name and the cycle's table must agree for each static module. The loop
    // relies on the null entry at the end of hlv_modules.
    for (hlv_uint_t i = 0; hlv_modules[i]; i++) {
        EXPECT_EQ(hlv_modules[i]->index, i);
        EXPECT_STREQ(hlv_modules[i]->name, hlv_module_names[i]);
        EXPECT_EQ(t.cycle->modules[i], hlv_modules[i]);
    }

    EXPECT_EQ(&hlv_core_module, hlv_modules[0]);
    EXPECT_EQ(hlv_core_module.type, (hlv_uint_t) HLV_CORE_MODULE);
    EXPECT_EQ(&hlv_errlog_module, hlv_modules[1]);
    EXPECT_EQ(hlv_errlog_module.type, (hlv_uint_t) HLV_CORE_MODULE);
    EXPECT_EQ(&hlv_conf_module, hlv_modules[2]);
    EXPECT_EQ(hlv_conf_module.type, (hlv_uint_t) HLV_CONF_MODULE);
    EXPECT_EQ(hlv_conf_module.ctx, nullptr);

    /*
     * Pinned on purpose: a module built apart is refused unless it carries
     * this version and signature, so a change here breaks every module
     * built before it and must come with a new version.
     */
    EXPECT_EQ(hlv_conf_module.version, 1023001u);
    EXPECT_STREQ(hlv_conf_module.signature,
                 "8,4,8,0000111111010111001110111111010110");

    EXPECT_EQ(&hlv_openssl_module, hlv_modules[3]);
    EXPECT_EQ(hlv_openssl_module.type, (hlv_uint_t) HLV_CORE_MODULE);
    // Checked by name and not by address, so the test needs no declaration of that module.
    EXPECT_STREQ(hlv_module_names[4], "hlv_regex_module");
    EXPECT_EQ(&hlv_events_module, hlv_modules[5]);
    EXPECT_EQ(hlv_events_module.type, (hlv_uint_t) HLV_CORE_MODULE);
    EXPECT_EQ(&hlv_event_core_module, hlv_modules[6]);
    EXPECT_EQ(hlv_event_core_module.type, (hlv_uint_t) HLV_EVENT_MODULE);
    EXPECT_STREQ(hlv_module_names[7], "hlv_epoll_module");
    EXPECT_EQ(t.cycle->modules_n, hlv_modules_n);
    EXPECT_EQ(t.cycle->modules[hlv_modules_n], nullptr);

    /* the table reaches loaded modules by these names */
    EXPECT_NE(dlsym(RTLD_DEFAULT, "hlv_modules"), nullptr);
    // dlsym() sees only dynamically exported symbols. With the tables linked into the program,
    // this fails unless the program is linked to export them.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "hlv_module_names"), nullptr);
}


/* a module built apart stores these words: they are part of its ABI */
TEST(ModuleRegistry, ModuleTypesSpellTheirNames)
{
    // The first four bytes in memory are compared, so the result depends on byte order: on a
    // little-endian machine "CORE" is the number 0x45524F43. The length of 4 leaves out the upper
    // half of a 64-bit word.
    hlv_uint_t  core = HLV_CORE_MODULE, conf = HLV_CONF_MODULE,
                event = HLV_EVENT_MODULE;

    EXPECT_EQ(std::string((char *) &core, 4), "CORE");
    EXPECT_EQ(std::string((char *) &conf, 4), "CONF");
    EXPECT_EQ(std::string((char *) &event, 4), "EVNT");
}


TEST(ModuleRegistry, RoomForAHundredAndTwentyEightLoadedModules)
{
    hlv_test_cycle                   t;
    static hlv_core_module_t         ctx = { .name = hlv_string("dummy") };
    // One more than fits. The vector gets its full size at once, since the cycle keeps pointers to
    // its elements and growth would move them.
    std::vector<hlv_module_t>        dummies(129);
    std::vector<std::string>         names(129);

    for (size_t i = 0; i < dummies.size(); i++) {
        dummies[i].ctx = &ctx;
        dummies[i].type = HLV_CORE_MODULE;
        // The names must differ, as the loader refuses a name that is already in the cycle.
        names[i] = "hlv_test_dummy_" + std::to_string(i) + "_module";
    }

    for (size_t i = 0; i < 128; i++) {
        ASSERT_EQ(t.add(&dummies[i], names[i].c_str()), HLV_OK)
            << i << ": " << t.last();
    }

    /* the table stays ended after the last one that fits */
    EXPECT_EQ(t.cycle->modules[t.cycle->modules_n - 1], &dummies[127]);
    EXPECT_EQ(t.cycle->modules[t.cycle->modules_n], nullptr);

    EXPECT_EQ(t.add(&dummies[128], names[128].c_str()), HLV_ERROR);
    EXPECT_NE(t.last().find("too many modules loaded"), std::string::npos)
        << t.last();
}


// Tells which hooks ran: init_ok adds 1 and init_fail adds 100. A sum of 101 is one success and
// then the failure; 102 would mean that the hook after the failure ran as well.
int  init_calls;

hlv_int_t
init_ok(hlv_cycle_t *)
{
    init_calls++;
    return HLV_OK;
}

hlv_int_t
init_fail(hlv_cycle_t *)
{
    init_calls += 100;
    return HLV_ERROR;
}

TEST(ModuleRegistry, InitModulesStopsAtTheFirstFailure)
{
    hlv_test_cycle  t;
    hlv_module_t    a{}, b{}, c{};

    a.init_module = init_ok;
    b.init_module = init_fail;
    c.init_module = init_ok;

    /*
     * only these three: the static modules' hooks expect a fully loaded
     * configuration, which this bare cycle does not have
     */
    t.cycle->modules[0] = &a;
    t.cycle->modules[1] = &b;
    t.cycle->modules[2] = &c;
    // The walk ends at this null entry, so the static modules left in the slots behind it are not
    // reached.
    t.cycle->modules[3] = NULL;

    init_calls = 0;
    EXPECT_EQ(hlv_init_modules(t.cycle), HLV_ERROR);
    EXPECT_EQ(init_calls, 101);

    // Ending the table after the first slot leaves only a, hence one call and success.
    t.cycle->modules[1] = NULL;
    init_calls = 0;
    EXPECT_EQ(hlv_init_modules(t.cycle), HLV_OK);
    EXPECT_EQ(init_calls, 1);
}


TEST(ModuleRegistry, ContextNumbersSurviveReloads)
{
    const hlv_uint_t  type = 0x54534554;
    hlv_module_t      m1{}, m2{}, m3{};
    hlv_test_cycle    old_t;

    m1.type = m2.type = m3.type = type;
    // The unset value marks a module without a number. m2 is then given 1 by hand, as if an
    // earlier count had numbered it.
    m1.ctx_index = m2.ctx_index = m3.ctx_index = HLV_MODULE_UNSET_INDEX;
    m2.ctx_index = 1;

    hlv_module_t  **mods = old_t.cycle->modules;
    hlv_uint_t      n = old_t.cycle->modules_n;

    // modules_n is not raised: counting goes by the null entry that ends the table, so filling the
    // next slots is enough.
    mods[n] = &m1;
    mods[n + 1] = &m2;

    /* m1 takes 0; m2 keeps 1 */
    EXPECT_EQ(hlv_count_modules(old_t.cycle, type), 2);
    EXPECT_EQ(m1.ctx_index, 0u);
    EXPECT_EQ(m2.ctx_index, 1u);
    EXPECT_EQ(old_t.cycle->modules_used, 1u);

    /* a new cycle holds m1 and a newcomer; m2 only lives in the old one */
    hlv_test_cycle  t;

    // Must be set before the count, which learns only from the old cycle that number 1 is taken.
    t.cycle->old_cycle = old_t.cycle;
    t.cycle->modules[t.cycle->modules_n] = &m3;
    t.cycle->modules[t.cycle->modules_n + 1] = &m1;

    // The result is the number of slots needed, the highest number plus one, and not the number of
    // modules. This cycle has two of the type, numbered 0 and 2, which makes 3.
    EXPECT_EQ(hlv_count_modules(t.cycle, type), 3);
    EXPECT_EQ(m1.ctx_index, 0u);
    EXPECT_EQ(m3.ctx_index, 2u);
}


TEST(ModuleRegistry, UncountedModuleOfTheOldCycleAddsNoSlot)
{
    const hlv_uint_t  type = 0x54534554;
    hlv_module_t      loaded{}, m1{};
    hlv_test_cycle    old_t, t;

    /* loaded by the old configuration, which had no block of its type */
    loaded.type = m1.type = type;
    // The module left in the old cycle keeps the unset value. The count has to skip it; taken as a
    // real number, it would push the result far beyond 1.
    loaded.ctx_index = m1.ctx_index = HLV_MODULE_UNSET_INDEX;
    old_t.cycle->modules[old_t.cycle->modules_n] = &loaded;

    t.cycle->old_cycle = old_t.cycle;
    t.cycle->modules[t.cycle->modules_n] = &m1;

    EXPECT_EQ(hlv_count_modules(t.cycle, type), 1);
    EXPECT_EQ(m1.ctx_index, 0u);
}


TEST_F(ModuleTest, LoadsAModule)
{
    hlv_test_cycle  t;

    host(t);

    // The second line parses only because load_module takes effect at once, while the rest of the
    // text is still to be read.
    EXPECT_EQ(t.parse("load_module good.so;\ndyn_value 42;"), HLV_CONF_OK)
        << t.last();

    hlv_module_t  *m = find(t, "hlv_test_dyn_module");

    ASSERT_NE(m, nullptr);
    // Without an order list the module goes to the end of the table.
    EXPECT_EQ(t.cycle->modules[t.cycle->modules_n - 1], m);
    // The configuration is found by index, not by position. The command sets no offset, so the
    // number lands at the start of the block that dyn_create_conf() made.
    EXPECT_EQ(*(hlv_int_t *) t.cycle->conf_ctx[m->index], 42);

    for (hlv_uint_t i = 0; t.cycle->modules[i]; i++) {
        if (t.cycle->modules[i] != m) {
            EXPECT_NE(t.cycle->modules[i]->index, m->index);
        }
    }

    /* a cycle that did not load it does not know its directive */
    hlv_test_cycle  t2;
    host(t2);
    EXPECT_EQ(t2.parse("dyn_value 1;"), HLV_CONF_ERROR);
    EXPECT_EQ(t2.last(), "unknown directive \"dyn_value\"" + t2.at(1));
}


TEST_F(ModuleTest, RefusesIncompatibleObjects)
{
    // Pairs of object and full message, without the position that t.at(1) adds. The inner text of
    // the last one comes from dlerror() in glibc's wording, so another C library may fail here.
    const std::vector<std::pair<std::string, std::string>>  cases = {
        { "version.so", "module \"" + so_dir + "/version.so\" version 1023000 "
          "instead of 1023001" },
        { "signature.so", "module \"" + so_dir + "/signature.so\" is not "
          "binary compatible" },
        { "static.so", "module \"hlv_conf_module\" is already loaded" },
        { "missing.so", "dlopen() \"" + so_dir + "/missing.so\" failed ("
          + so_dir + "/missing.so: cannot open shared object file: No such "
          "file or directory)" },
    };

    for (const auto &c : cases) {
        // A cycle for each case, so no module or log line of one can influence the next.
        hlv_test_cycle  t;

        host(t);

        EXPECT_EQ(t.parse("load_module " + c.first + ";"), HLV_CONF_ERROR);
        EXPECT_EQ(t.last(), c.second + t.at(1)) << c.first;
        EXPECT_EQ(t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }

    hlv_test_cycle  t;

    host(t);

    EXPECT_EQ(t.parse("load_module nonames.so;"), HLV_CONF_ERROR);

    // Only the start and the end are compared, since the part between them is dlerror()'s own.
    std::string  head = "dlsym() \"nonames.so\", \"hlv_module_names\" failed (";
    EXPECT_EQ(t.last().substr(0, head.size()), head) << t.last();
    EXPECT_NE(t.last().find("undefined symbol: hlv_module_names)" + t.at(1)),
              std::string::npos) << t.last();
}


// The count is made for its side effect: it sets modules_used, after which the loader refuses new
// modules. This happens even though no module of the cycle has the type.
TEST_F(ModuleTest, IsSpecifiedTooLate)
{
    hlv_test_cycle  t;

    host(t);
    (void) hlv_count_modules(t.cycle, 0x54534554);

    EXPECT_EQ(t.parse("load_module good.so;"), HLV_CONF_ERROR);
    EXPECT_EQ(t.last(), "\"load_module\" directive is specified too late"
                        + t.at(1));
}


TEST_F(ModuleTest, OrderListPlacesTheModuleBeforeItsFollowers)
{
    hlv_test_cycle  t;

    host(t);

    EXPECT_EQ(t.parse("load_module order.so;"), HLV_CONF_OK) << t.last();

    hlv_uint_t  pos_m, pos_errlog, pos_conf;

    ASSERT_NE(find(t, "hlv_test_order_module", &pos_m), nullptr);
    ASSERT_NE(find(t, "hlv_errlog_module", &pos_errlog), nullptr);
    ASSERT_NE(find(t, "hlv_conf_module", &pos_conf), nullptr);

    /*
     * before whichever follower comes first (the core module stays
     * first); absent names are ignored
     */
    EXPECT_EQ(pos_m, 1u);
    // Both followers moved up by one, errlog from 1 to 2 and conf from 2 to 3. The list names conf
    // first, yet errlog decides, because it comes first in the table.
    EXPECT_EQ(pos_errlog, 2u);
    EXPECT_EQ(pos_conf, 3u);
    // The two extra entries are the host module and the loaded one.
    EXPECT_EQ(t.cycle->modules_n, hlv_modules_n + 2);
}


TEST_F(ModuleTest, NumbersAcrossAReload)
{
    hlv_test_cycle  old_t;

    host(old_t);
    ASSERT_EQ(old_t.parse("load_module good.so;"), HLV_CONF_OK) << old_t.last();

    hlv_module_t  *good = find(old_t, "hlv_test_dyn_module");
    ASSERT_NE(good, nullptr);
    hlv_uint_t     good_index = good->index;

    hlv_test_cycle  t;

    host(t);
    // Has to come before parse(), as numbers are given out while the directives run.
    t.cycle->old_cycle = old_t.cycle;

    // The newcomer is loaded first on purpose. At that point the new cycle does not hold the other
    // object yet, so only a look into the old cycle can keep its number from being given out
    // twice.
    ASSERT_EQ(t.parse("load_module order.so;\nload_module good.so;"),
              HLV_CONF_OK) << t.last();

    /* the object loaded again is the same one and keeps its number */
    EXPECT_EQ(find(t, "hlv_test_dyn_module"), good);
    EXPECT_EQ(good->index, good_index);

    /* the newcomer's number is used by neither cycle */
    hlv_module_t  *order = find(t, "hlv_test_order_module");
    ASSERT_NE(order, nullptr);

    for (hlv_test_cycle *c : { &old_t, &t }) {
        for (hlv_uint_t i = 0; c->cycle->modules[i]; i++) {
            if (c->cycle->modules[i] != order) {
                EXPECT_NE(c->cycle->modules[i]->index, order->index);
            }
        }
    }

    // Inserting a module shifts positions in a cycle's table, but the static modules must keep
    // their numbers.
    for (hlv_uint_t i = 0; hlv_modules[i]; i++) {
        EXPECT_EQ(hlv_modules[i]->index, i);
    }
}

} /* namespace */
