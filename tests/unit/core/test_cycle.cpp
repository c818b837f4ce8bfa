/*
 * Loads server configurations in a scratch prefix and checks what a reload carries over, replaces
 * or releases, then checks the core directives, the environment, reopened files and timers. The
 * zone and socket tests compile zone_source into a module that each configuration loads; its zone
 * init calls report back through hlv_test_zone_init_called into zone_calls. CycleTest starts from
 * a hand-made bootstrap cycle, and each successful load becomes the old cycle of the next. The
 * CoreTest, ZoneAddTest and ReopenTest groups skip hlv_init_cycle and work on an hlv_test_cycle
 * directly. Many tests change process-wide globals such as hlv_process or environ, which have to
 * be put back afterwards.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <hlv_event.h>

#include "hlv_test_cycle.h"
#include "hlv_test_event.h"

#include <cstdlib>
#include <fstream>
#include <sys/sysmacros.h>
#include <map>
#include <string>
#include <vector>

namespace {

/*
 * A module built apart, as load_module takes one: it declares zones with
 * "test_zone NAME SIZE [noreuse|other|fail]", telling the test about every
 * init call, and listening sockets with
 * "test_listen ADDRESS [backlog=N] [deferred] [reuseport]".
 */
const char  *zone_source = R"(
#include <hlv_config.h>
#include <hlv_core.h>

extern "C" void hlv_test_zone_init_called(hlv_shm_zone_t *zone, void *data);

static int  zone_tag;
static int  other_tag;

static hlv_int_t
zone_init(hlv_shm_zone_t *zone, void *data)
{
    hlv_test_zone_init_called(zone, data);

    if (zone->data == (void *) -1) {
        return HLV_ERROR;
    }

    zone->data = data ? data : zone->shm.addr;

    return HLV_OK;
}

static char *
zone_directive(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t       *value = hlv_array_elts<hlv_str_t>(cf->args);
    hlv_shm_zone_t  *zone;
    ssize_t          size;
    void            *tag = &zone_tag;
    hlv_uint_t       noreuse = 0, fail = 0;

    (void) cmd;
    (void) conf;

    size = hlv_parse_size(&value[2]);
    if (size == HLV_ERROR) {
        return (char *) "invalid size";
    }

    if (cf->args->nelts == 4) {
        if (hlv_strcmp(value[3].data, "noreuse") == 0) {
            noreuse = 1;
        } else if (hlv_strcmp(value[3].data, "other") == 0) {
            tag = &other_tag;
        } else {
            fail = 1;
        }
    }

    zone = hlv_shared_memory_add(cf, &value[1], size, tag);
    if (zone == NULL) {
        return HLV_CONF_ERROR;
    }

    zone->init = zone_init;
    zone->noreuse = noreuse;
    zone->data = fail ? (void *) -1 : NULL;

    return HLV_CONF_OK;
}

static char *
listen_directive(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t        *value = hlv_array_elts<hlv_str_t>(cf->args);
    hlv_url_t         u;
    hlv_uint_t        i;
    hlv_listening_t  *ls;

    (void) cmd;
    (void) conf;

    hlv_memzero(&u, sizeof(hlv_url_t));
    u.url = value[1];
    u.listen = 1;

    if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
        return (char *) "invalid address";
    }

    ls = hlv_create_listening(cf, &u.sockaddr.sockaddr, u.socklen);
    if (ls == NULL) {
        return HLV_CONF_ERROR;
    }

    ls->logp = &cf->cycle->new_log;

    for (i = 2; i < cf->args->nelts; i++) {
        if (hlv_strncmp(value[i].data, "backlog=", 8) == 0) {
            ls->backlog = hlv_atoi(value[i].data + 8, value[i].len - 8);
        } else if (hlv_strcmp(value[i].data, "deferred") == 0) {
            ls->deferred_accept = 1;
        } else if (hlv_strcmp(value[i].data, "reuseport") == 0) {
            ls->reuseport = 1;
        }
    }

    return HLV_CONF_OK;
}

static hlv_command_t  zone_commands[] = {
    { .name = hlv_string("test_zone"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE23,
      .set = zone_directive },

    { .name = hlv_string("test_listen"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_1MORE,
      .set = listen_directive },

      hlv_null_command
};

static hlv_core_module_t  zone_ctx = {
    .name = hlv_string("test_zone"),
};

static hlv_module_t  zone_module = {
    .ctx = &zone_ctx,
    .commands = zone_commands,
    .type = HLV_CORE_MODULE,
};

extern "C" {
hlv_module_t  *hlv_modules[] = { &zone_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_zone_module", NULL };
}
)";


// One init call as the module saw it. The data field is the second argument of the call: null for
// a zone that starts afresh, the old zone's data for one carried over. The values are copied
// during the call, so a test can still compare an address after its zone has been unmapped.
struct zone_call {
    std::string  name;
    void        *data;
    void        *addr;
    size_t       size;
};

// Shared by all tests in the process: the module's callback appends to it and CycleTest::calls()
// empties it. Some tests load zones without calling calls(), so a test that counts records clears
// the vector first.
std::vector<zone_call>  zone_calls;

}  // namespace


// The module is loaded at run time and finds this function by its plain name. It therefore needs C
// linkage and has to stand outside the unnamed namespace, and its signature must match the
// declaration inside zone_source.
extern "C" void
hlv_test_zone_init_called(hlv_shm_zone_t *zone, void *data)
{
    // The name carries its own length, so it is copied by length into a string that does not
    // depend on the memory of the zone's cycle.
    zone_calls.push_back({std::string((char *) zone->shm.name.data,
                                      zone->shm.name.len),
                          data, zone->shm.addr, zone->shm.size});
}


namespace {

// Tells whether a zone's address is still backed by memory without touching that memory, so asking
// about a released zone does not crash the test. The address must lie on a page boundary: msync()
// also fails with EINVAL on others, and the answer would then read as unmapped.
bool
mapped(void *addr)
{
    /* msync() fails with ENOMEM on an address that is not mapped */
    return msync(addr, 1, MS_ASYNC) == 0;
}


/*
 * The start-up's bootstrap cycle in a scratch prefix, and whole loads
 * through hlv_init_cycle, as main and a reload make them.
 */
struct CycleTest : ::testing::Test {
    // Static because the module is built once for a whole suite, while a fixture object is made
    // for each test. TimerCycleTest inherits the suite set-up, so it builds the module again in a
    // directory of its own. An empty so_error means that the build succeeded.
    static std::string  so_dir;
    static std::string  so_error;

    /* its log takes the messages until a loaded cycle has its own */
    hlv_test_cycle       t;
    // Zero-filled, so the fields that SetUp() does not set start as null or 0.
    hlv_cycle_t          boot{};
    // The string fields of boot point into these three strings. They must keep their contents for
    // as long as boot is in use.
    std::string          prefix, conf_path, error_log;
    hlv_uint_t           saved_use_stderr = 0, saved_process = 0;
    // Holds at most one entry, the cycle now running. While it is empty the next load starts from
    // boot.
    std::vector<hlv_cycle_t *>  cycles;

    // Writes zone_source to a new directory and compiles it to zone.so with the command line from
    // hlv_test_module_cxx(). A failure is only stored in so_error here; SetUp() then fails each
    // test with that text as the reason.
    static void SetUpTestSuite()
    {
        const char  *objs = getenv("HLV_TEST_OBJS");

        if (objs == nullptr) {
            so_error = "HLV_TEST_OBJS is set by ctest";
            return;
        }

        // mkdtemp() writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char  tmpl[] = "/tmp/hlv_test_cycle_so_XXXXXX";
        so_dir = mkdtemp(tmpl);

        std::string  source = so_dir + "/zone.cpp";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the compiler reads it.
        std::ofstream(source) << zone_source;

        std::string  cmd = hlv_test_module_cxx(objs) + source + " -o "
                           + so_dir + "/zone.so";

        if (system(cmd.c_str()) != 0) {
            so_error = "failed: " + cmd;
        }
    }

    // Removes the directory with the source and the module. The negation in front of system()
    // counts as a use of its result, which a bare cast to void does not do for GCC when the
    // function is marked warn_unused_result.
    static void TearDownTestSuite()
    {
        std::string  cmd = "rm -rf '" + so_dir + "'";
        (void) !system(cmd.c_str());
    }

    void SetUp() override
    {
        // A failed ASSERT in SetUp() makes gtest skip the test body but still run TearDown(),
        // which therefore has to cope with a boot.pool that was never made.
        ASSERT_EQ(so_error, "");

        // Has to come before the first load, because each new zone begins with a slab pool.
        hlv_slab_sizes_init();

        if (hlv_os_environ == NULL) {
            hlv_os_environ = environ;
        }

        /* keeps the loads from pointing the test's stderr at their logs */
        saved_use_stderr = hlv_use_stderr;
        hlv_use_stderr = 1;

        /* the master drops an old cycle at once; the single process waits */
        saved_process = hlv_process;
        hlv_process = HLV_PROCESS_MASTER;

        prefix = t.prefix;
        conf_path = prefix + "halvo.conf";
        error_log = prefix + "error.log";

        boot.log = &t.log;
        boot.pool = hlv_create_pool(1024, &t.log);
        boot.prefix.data = (u_char *) prefix.c_str();
        boot.prefix.len = prefix.size();
        boot.conf_prefix = boot.prefix;
        boot.conf_file.data = (u_char *) conf_path.c_str();
        boot.conf_file.len = conf_path.size();
        boot.error_log.data = (u_char *) error_log.c_str();
        boot.error_log.len = error_log.size();

        // The global has to name the cycle that is current. It starts at boot, and load() moves it
        // on after each success.
        hlv_cycle = &boot;
    }

    void TearDown() override
    {
        if (!cycles.empty()) {
            hlv_cycle = cycles.back();
            hlv_destroy_pool(cycles.back()->pool);
        }

        // The pool is null once a first load has taken it over, or when SetUp() stopped early. It
        // is still set when no load succeeded, and is then freed here.
        if (boot.pool) {
            hlv_destroy_pool(boot.pool);
        }

        hlv_use_stderr = saved_use_stderr;
        hlv_process = saved_process;
    }

    /* loads text as the configuration, from the last cycle loaded */
    hlv_cycle_t *
    load(const std::string &text)
    {
        // The load_module line comes first because test_zone and test_listen are known to the
        // parser only after the module is in. The pid file and error log are placed in the scratch
        // prefix, so a load leaves the system's own paths alone. Both the fixed lines and the
        // test's text replace the previous configuration in the same file.
        std::string  conf = "load_module " + so_dir + "/zone.so;\n"
                            "pid " + prefix + "halvo.pid;\n"
                            "error_log " + error_log + ";\n"
                            "events { }\n";

        std::ofstream(conf_path) << conf << text;

        hlv_cycle_t  *old = cycles.empty() ? &boot : cycles.back();
        hlv_cycle_t  *cycle = hlv_init_cycle(old);

        // A failed load changes nothing in the fixture: cycles, boot.pool and hlv_cycle stay as
        // they were. The next call thus starts from the same old cycle, as a running server does
        // after a bad reload.
        if (cycle == NULL) {
            return NULL;
        }

        if (old == &boot) {
            /* the bootstrap cycle's pool went with the first load */
            boot.pool = NULL;
        }

        // The previous cycle is forgotten here, not destroyed. As master, hlv_init_cycle has
        // already released it; as a single process, hlv_old_cycles keeps it until its connections
        // are closed. Destroying it here would free its pool twice.
        cycles.clear();
        cycles.push_back(cycle);
        hlv_cycle = cycle;

        return cycle;
    }

    // Walks the parts of the shared memory list and compares whole names by length, so "z" does
    // not match "zz". The result points into the cycle's own list and is valid only while that
    // cycle lives; an unknown name gives null.
    static hlv_shm_zone_t *
    zone(hlv_cycle_t *cycle, const std::string &name)
    {
        for (hlv_list_part_t *part = &cycle->shared_memory.part; part;
             part = part->next)
        {
            auto  *z = static_cast<hlv_shm_zone_t *>(part->elts);

            for (hlv_uint_t i = 0; i < part->nelts; i++) {
                if (name == std::string((char *) z[i].shm.name.data,
                                        z[i].shm.name.len))
                {
                    return &z[i];
                }
            }
        }

        return nullptr;
    }

    // Hands over the init calls made since the last time, keyed by zone name, and empties the
    // record. If a name was initialised twice in between, the later call wins, so the size of the
    // map counts names and not calls.
    std::map<std::string, zone_call>
    calls()
    {
        std::map<std::string, zone_call>  m;

        for (auto &c : zone_calls) {
            m[c.name] = c;
        }

        zone_calls.clear();
        return m;
    }
};

std::string  CycleTest::so_dir;
std::string  CycleTest::so_error;


// Each zone name stands for one way a reload can differ. The first load makes six zones and notes
// their addresses; the second changes one property of each and compares the addresses and the data
// passed to init.
TEST_F(CycleTest, ZonesCarriedOverOnlyWhenNameTagAndSizeStayAndNoneAsksAfresh)
{
    zone_calls.clear();

    hlv_cycle_t  *a = load("test_zone same 64k;\n"
                           "test_zone grows 64k;\n"
                           "test_zone owner 64k;\n"
                           "test_zone was_fresh 64k noreuse;\n"
                           "test_zone gets_fresh 64k;\n"
                           "test_zone dropped 64k;\n");
    ASSERT_NE(a, nullptr) << t.last();

    auto  first = calls();
    ASSERT_EQ(first.size(), 6u);

    // Addresses are kept apart from the cycle, because the second load releases the first cycle
    // and its zone list can no longer be read.
    std::map<std::string, void *>  old_addr;

    for (auto &[name, c] : first) {
        EXPECT_EQ(c.data, nullptr) << name;

        /* a fresh zone starts with its slab pool */
        auto  *sp = static_cast<hlv_slab_pool_t *>(c.addr);
        EXPECT_EQ(sp->addr, c.addr) << name;
        EXPECT_EQ(sp->end, (u_char *) c.addr + c.size) << name;
        EXPECT_EQ(sp->min_shift, 3u) << name;

        old_addr[name] = c.addr;
    }

    // Read before the reload for the same reason. The module's zone_init stores the zone's own
    // address when it receives no old data, so this is the address of "same" from the first load.
    void  *same_data = zone(a, "same")->data;

    // What changes: "grows" goes from 64k to 128k, "owner" gets another tag, "was_fresh" had
    // noreuse only in the old configuration and "gets_fresh" has it only in the new one. "dropped"
    // is gone and "added" is new, so there are again six init calls.
    hlv_cycle_t  *b = load("test_zone same 64k;\n"
                           "test_zone grows 128k;\n"
                           "test_zone owner 64k other;\n"
                           "test_zone was_fresh 64k;\n"
                           "test_zone gets_fresh 64k noreuse;\n"
                           "test_zone added 64k;\n");
    ASSERT_NE(b, nullptr) << t.last();

    auto  second = calls();
    ASSERT_EQ(second.size(), 6u);

    EXPECT_EQ(second["same"].data, same_data);
    EXPECT_EQ(second["same"].addr, old_addr["same"]);
    EXPECT_EQ(zone(b, "same")->data, same_data);
    EXPECT_TRUE(mapped(old_addr["same"]));

    // The new address must differ from the old one because both mappings exist at the same time:
    // the new zones are set up while the old cycle is still whole.
    for (const char *name : { "grows", "owner", "was_fresh", "gets_fresh" }) {
        EXPECT_EQ(second[name].data, nullptr) << name;
        EXPECT_NE(second[name].addr, old_addr[name]) << name;
        EXPECT_TRUE(mapped(second[name].addr)) << name;

        /* the old mapping is released once the new cycle is up */
        EXPECT_FALSE(mapped(old_addr[name])) << name;
    }

    EXPECT_EQ(second["added"].data, nullptr);
    EXPECT_FALSE(mapped(old_addr["dropped"]));
}


// The second load reuses "kept", maps a new 128k "resized" and then fails in the init of "broken".
// Only what the failed load mapped itself may be released, since "kept" is the very memory the
// running cycle uses.
TEST_F(CycleTest, FailedReloadKeepsTheRunningZonesAndReleasesTheNewOnes)
{
    zone_calls.clear();

    hlv_cycle_t  *a = load("test_zone kept 64k;\ntest_zone resized 64k;\n");
    ASSERT_NE(a, nullptr);

    auto   first = calls();
    void  *kept = first["kept"].addr;
    void  *resized = first["resized"].addr;

    /* zones are set up in order: the failing one comes last */
    EXPECT_EQ(load("test_zone kept 64k;\ntest_zone resized 128k;\n"
                   "test_zone broken 64k fail;\n"),
              nullptr);

    auto  second = calls();
    // "broken" is counted too: the module reports the call before it looks at the marker in
    // zone->data and returns HLV_ERROR.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second["kept"].addr, kept);

    EXPECT_TRUE(mapped(kept));
    EXPECT_TRUE(mapped(resized));
    EXPECT_FALSE(mapped(second["resized"].addr));
    EXPECT_FALSE(mapped(second["broken"].addr));

    /* the running cycle is untouched and still reloads */
    EXPECT_EQ(zone(a, "resized")->shm.addr, resized);
    // This load succeeds and no longer names "resized", so the mapping that survived the failed
    // reload is released now, while "kept" is carried over once more.
    ASSERT_NE(load("test_zone kept 64k;\n"), nullptr);
    EXPECT_EQ(calls()["kept"].addr, kept);
    EXPECT_FALSE(mapped(resized));
}


// A size of 0 is accepted when the zone is declared, as it may be a mere reference to a zone sized
// elsewhere. The load fails later because no directive ever gave a size.
TEST_F(CycleTest, ZeroSizedZoneFailsTheLoad)
{
    EXPECT_EQ(load("test_zone empty 0;\n"), nullptr);
    EXPECT_EQ(t.last(), "zero size shared memory zone \"empty\"");
}


// Tries one size far too small and one a single byte short of the minimum, then the minimum
// itself. The failed loads leave boot in place, so the last load is still a first load.
TEST_F(CycleTest, ZoneTooSmallForTheSlabHeaderAndAPageFailsTheLoad)
{
    // The smallest size that holds the slab header and one page. The error message has to quote
    // this same number.
    size_t  min = hlv_slab_min_size(3, 1);

    ASSERT_GT(min, hlv_pagesize);

    for (size_t size : {(size_t) 100, min - 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(load("test_zone tiny " + std::to_string(size) + ";\n"),
                  nullptr);
        EXPECT_EQ(t.last(), "shared memory zone \"tiny\" is too small: "
                            + std::to_string(size) + " bytes, at least "
                            + std::to_string(min) + " are needed");
    }

    /* the smallest accepted zone still hands out a page */
    hlv_cycle_t  *c = load("test_zone tiny " + std::to_string(min) + ";\n");
    ASSERT_NE(c, nullptr);

    auto  *sp = reinterpret_cast<hlv_slab_pool_t *>(zone(c, "tiny")->shm.addr);
    // With exactly one free page, the page-sized request takes it all. The following request for 8
    // bytes then fails, as it would need a page of its own.
    EXPECT_EQ(sp->pfree, 1u);
    EXPECT_NE(hlv_slab_alloc(sp, hlv_pagesize), nullptr);
    EXPECT_EQ(hlv_slab_alloc(sp, 8), nullptr);
}


TEST_F(CycleTest, LoadFillsThePathsAndCoreSettings)
{
    hlv_cycle_t  *cycle = load("worker_processes 3;\n");
    ASSERT_NE(cycle, nullptr);

    EXPECT_EQ(std::string((char *) cycle->conf_file.data), conf_path);
    EXPECT_EQ(std::string((char *) cycle->error_log.data), error_log);
    EXPECT_EQ(cycle->old_cycle, nullptr);

    char  host[256];
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    std::string  lower(host);
    // The cycle is expected to hold the host name in lower case, so the system's answer is lowered
    // before the comparison.
    for (auto &c : lower) {
        c = tolower(c);
    }
    EXPECT_EQ(std::string((char *) cycle->hostname.data, cycle->hostname.len),
              lower);

    auto  *ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx,
                                                    hlv_core_module);
    EXPECT_EQ(ccf->worker_processes, 3);
    EXPECT_EQ(ccf->daemon, 1);
    EXPECT_EQ(ccf->master, 1);
    EXPECT_EQ(std::string((char *) ccf->oldpid.data),
              prefix + "halvo.pid.oldbin");

    /* the accept lock's name is fixed by the first load */
    EXPECT_EQ(std::string((char *) cycle->lock_file.data),
              HLV_LOCK_PATH ".accept");
    // sizeof counts the terminating zero, so the length is that of HLV_LOCK_PATH plus one and does
    // not cover all of the ".accept" suffix. The text above is therefore compared up to its zero
    // byte and not by length.
    EXPECT_EQ(cycle->lock_file.len, sizeof(HLV_LOCK_PATH));

    /* from here on the running cycle's own log takes the messages */
    cycle = load("lock_file " + prefix + "other.lock;\n");
    ASSERT_NE(cycle, nullptr);
    EXPECT_EQ(std::string((char *) cycle->lock_file.data),
              HLV_LOCK_PATH ".accept");

    std::ifstream  in(error_log);
    std::string    text((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    // Changing lock_file on a reload is logged at the emerg level, yet the load succeeds and the
    // old name stays. The message is looked for in the file because t.log no longer receives it
    // after the first load.
    EXPECT_NE(text.find("[emerg] " + std::to_string(getpid()) + "#0: "
                        "\"lock_file\" could not be changed, ignored\n"),
              std::string::npos) << text;
}


/* the registry of zones, driven directly from the parser's structures */

TEST(PidFile, WrittenOverALongerOneHoldsOnlyTheNewPid)
{
    hlv_test_cycle  t;
    std::string     path = t.prefix + "halvo.pid";

    // The old content is longer than the new. Were the file not cut to zero length when opened,
    // the rest of the old digits and the second line would remain after "42".
    std::ofstream(path) << "1234567890123456789\ngarbage after it\n";

    hlv_str_t   name = { path.size(), (u_char *) path.c_str() };
    hlv_pid_t   saved = hlv_pid;
    hlv_uint_t  process = hlv_process;

    hlv_uint_t  test_config = hlv_test_config;

    // The three globals are set only around the one call and put back before the file is checked.
    // The made-up pid shows that the text comes from hlv_pid and not from getpid().
    hlv_pid = 42;
    hlv_process = HLV_PROCESS_MASTER;
    hlv_test_config = 0;
    EXPECT_EQ(hlv_create_pidfile(&name, &t.log), HLV_OK);
    hlv_pid = saved;
    hlv_process = process;
    hlv_test_config = test_config;

    std::ifstream       in(path);
    std::string         text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "42\n");
}


// Calls hlv_shared_memory_add without a load, so nothing is mapped and only the bookkeeping is
// tested. The values of tag and other do not matter: their addresses serve as two different
// owners.
struct ZoneAddTest : ::testing::Test {
    hlv_test_cycle  t;
    int             tag, other;

    void SetUp() override
    {
        // Room for one zone per list part, so a second zone already needs a new part and the
        // search by name has to cross from one part to the next.
        ASSERT_EQ(hlv_list_init(&t.cycle->shared_memory, t.pool, 1,
                                sizeof(hlv_shm_zone_t)), HLV_OK);
    }

    hlv_shm_zone_t *
    add(const char *name, size_t size, void *owner)
    {
        hlv_str_t  n;

        n.len = strlen(name);
        n.data = (u_char *) name;

        return hlv_shared_memory_add(&t.cf, &n, size, owner);
    }
};


// A size of 0 means a reference: it may come before or after the declaration that gives the size,
// and it never resets a size already set. All calls with the same name and tag return the same
// zone.
TEST_F(ZoneAddTest, SizedOnceAndReferencedByName)
{
    hlv_shm_zone_t  *z = add("z", 0, &tag);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->shm.size, 0u);
    EXPECT_EQ(z->init, nullptr);
    EXPECT_EQ(z->data, nullptr);
    EXPECT_EQ(z->noreuse, 0u);

    EXPECT_EQ(add("z", 10 * 1024 * 1024, &tag), z);
    EXPECT_EQ(z->shm.size, 10u * 1024 * 1024);

    EXPECT_EQ(add("z", 0, &tag), z);
    EXPECT_EQ(z->shm.size, 10u * 1024 * 1024);

    // The name begins with the one already registered and differs only in length, so a comparison
    // over the shorter length would wrongly return the first zone.
    hlv_shm_zone_t  *y = add("zz", 4096, &tag);
    ASSERT_NE(y, nullptr);
    EXPECT_NE(y, z);
    EXPECT_TRUE(t.lines.empty());
}


// Sizes are logged in bytes: 20 * 1024 * 1024 is 20971520 and 10 * 1024 * 1024 is 10485760. The
// second case repeats the right size, so that only the owner can be the cause of the refusal.
TEST_F(ZoneAddTest, ConflictsAreRefused)
{
    ASSERT_NE(add("z", 10 * 1024 * 1024, &tag), nullptr);

    EXPECT_EQ(add("z", 20 * 1024 * 1024, &tag), nullptr);
    EXPECT_EQ(t.last(), "the size 20971520 of shared memory zone \"z\" "
                        "conflicts with already declared size 10485760");

    EXPECT_EQ(add("z", 10 * 1024 * 1024, &other), nullptr);
    EXPECT_EQ(t.last(), "the shared memory zone \"z\" is already declared "
                        "for a different use");
}


/* the core module's settings and what is derived from them */

struct CoreTest : ::testing::Test {
    hlv_test_cycle   t;
    // An empty cycle to stand as the previous one, so that old_cycle is not null when directives
    // are parsed or init_conf runs.
    hlv_cycle_t      old{};
    hlv_core_conf_t *ccf = nullptr;

    void SetUp() override
    {
        t.cycle->old_cycle = &old;
        ccf = hlv_get_conf_type<hlv_core_conf_t>(t.cycle->conf_ctx,
                                                 hlv_core_module);
        ASSERT_NE(ccf, nullptr);
    }

    // Runs the core module's own hook on the parsed settings. Parsing alone leaves unnamed
    // settings unset; defaults and derived values such as oldpid are filled in by this step, so
    // tests of those must call it after parse().
    char *
    init_conf()
    {
        auto  *ctx = (hlv_core_module_t *) hlv_core_module.ctx;
        return ctx->init_conf(t.cycle, ccf);
    }

    // Turns the CPU set of a worker into an ascending list of CPU numbers. A null set, meaning
    // that the worker is not bound, becomes { -1 }, which cannot be confused with a real CPU or
    // with an empty set.
    std::vector<int>
    cpus(hlv_uint_t worker)
    {
        std::vector<int>  v;
        hlv_cpuset_t     *set = hlv_get_cpu_affinity(worker);

        if (set == NULL) {
            return { -1 };
        }

        for (int i = 0; i < CPU_SETSIZE; i++) {
            if (CPU_ISSET(i, set)) {
                v.push_back(i);
            }
        }

        return v;
    }
};


TEST_F(CoreTest, AffinityMasksPerWorkerWithTheLastForTheRest)
{
    ASSERT_EQ(t.parse("worker_processes 4;\n"
                      "worker_cpu_affinity 0101 1010;\n"), HLV_CONF_OK)
        << t.last();
    ASSERT_EQ(init_conf(), HLV_CONF_OK);

    EXPECT_EQ(t.last(), "the number of \"worker_processes\" is not equal to "
                        "the number of \"worker_cpu_affinity\" masks, using "
                        "last mask for remaining worker processes");

    // The rightmost digit is CPU 0, so 0101 gives CPUs 0 and 2, and 1010 gives 1 and 3. Workers 2
    // and 3 have no mask of their own and take the last one.
    EXPECT_EQ(cpus(0), (std::vector<int>{ 0, 2 }));
    EXPECT_EQ(cpus(1), (std::vector<int>{ 1, 3 }));
    EXPECT_EQ(cpus(2), (std::vector<int>{ 1, 3 }));
    EXPECT_EQ(cpus(3), (std::vector<int>{ 1, 3 }));
}


TEST_F(CoreTest, AutoAffinityCyclesThroughTheMask)
{
    ASSERT_EQ(t.parse("worker_processes 3;\n"
                      "worker_cpu_affinity auto 1010;\n"), HLV_CONF_OK)
        << t.last();
    t.lines.clear();
    ASSERT_EQ(init_conf(), HLV_CONF_OK);
    EXPECT_TRUE(t.lines.empty());

    // In auto mode each worker gets a single CPU out of the mask. 1010 allows CPUs 1 and 3; worker
    // 2 is past the end, and 2 modulo 2 is 0, so it starts again at CPU 1. No warning is logged
    // here about the number of masks.
    EXPECT_EQ(cpus(0), (std::vector<int>{ 1 }));
    EXPECT_EQ(cpus(1), (std::vector<int>{ 3 }));
    EXPECT_EQ(cpus(2), (std::vector<int>{ 1 }));
}


TEST_F(CoreTest, AutoAffinityWithoutMaskTakesEveryOnlineCpu)
{
    hlv_int_t  saved = hlv_ncpu;

    // The count is needed only while the directive is parsed, since that is when the mask is
    // built. With three CPUs, worker 4 gets 4 modulo 3, which is CPU 1.
    hlv_ncpu = 3;
    ASSERT_EQ(t.parse("worker_cpu_affinity auto;\n"), HLV_CONF_OK);
    hlv_ncpu = saved;

    EXPECT_EQ(cpus(0), (std::vector<int>{ 0 }));
    EXPECT_EQ(cpus(2), (std::vector<int>{ 2 }));
    EXPECT_EQ(cpus(4), (std::vector<int>{ 1 }));
}


// Covers the directive being absent and a mask with no digit set. With nothing to choose from, the
// auto search must end with no binding instead of going round for ever.
TEST_F(CoreTest, AffinityWithoutMasksOrWithAnEmptyOneBindsNothing)
{
    EXPECT_EQ(cpus(0), (std::vector<int>{ -1 }));

    ASSERT_EQ(t.parse("worker_cpu_affinity auto 0000;\n"), HLV_CONF_OK);
    EXPECT_EQ(cpus(0), (std::vector<int>{ -1 }));
}


TEST_F(CoreTest, DirectiveValues)
{
    ASSERT_EQ(t.parse("daemon off;\nmaster_process OFF;\n"
                      "worker_priority -5;\ntimer_resolution 100ms;\n"
                      "worker_shutdown_timeout 10s;\n"
                      "worker_rlimit_nofile 4096;\nworker_rlimit_core 2m;\n"
                      "debug_points abort;\nworking_directory /tmp;\n"
                      "pid run/halvo.pid;\n"), HLV_CONF_OK) << t.last();
    ASSERT_EQ(init_conf(), HLV_CONF_OK);

    EXPECT_EQ(ccf->daemon, 0);
    EXPECT_EQ(ccf->master, 0);
    // Units are converted on parsing: times become milliseconds, so 10s is 10000, and 2m as a size
    // is 2 * 1024 * 1024 bytes. Flag values are accepted in either case, as OFF shows.
    EXPECT_EQ(ccf->priority, -5);
    EXPECT_EQ(ccf->timer_resolution, 100u);
    EXPECT_EQ(ccf->shutdown_timeout, 10000u);
    EXPECT_EQ(ccf->rlimit_nofile, 4096);
    EXPECT_EQ(ccf->rlimit_core, 2 * 1024 * 1024);
    EXPECT_EQ(ccf->debug_points, HLV_DEBUG_POINTS_ABORT);
    EXPECT_EQ(std::string((char *) ccf->working_directory.data), "/tmp");
    // A relative pid path is completed with the prefix, and oldpid is built from the completed
    // path.
    EXPECT_EQ(std::string((char *) ccf->pid.data), t.prefix + "run/halvo.pid");
    EXPECT_EQ(std::string((char *) ccf->oldpid.data, ccf->oldpid.len),
              t.prefix + "run/halvo.pid.oldbin");
    // The length leaves out the terminating zero, but the zero must be there because the path is
    // handed to system calls as a C string.
    EXPECT_EQ(ccf->oldpid.data[ccf->oldpid.len], '\0');
}


TEST_F(CoreTest, DefaultsAfterParsing)
{
    ASSERT_EQ(init_conf(), HLV_CONF_OK);

    EXPECT_EQ(ccf->daemon, 1);
    EXPECT_EQ(ccf->master, 1);
    EXPECT_EQ(ccf->worker_processes, 1);
    EXPECT_EQ(ccf->timer_resolution, 0u);
    EXPECT_EQ(ccf->shutdown_timeout, 0u);
    EXPECT_EQ(ccf->debug_points, 0);
    EXPECT_EQ(ccf->rlimit_nofile, -1);
    EXPECT_EQ(ccf->rlimit_core, -1);
    EXPECT_EQ(std::string((char *) ccf->pid.data), HLV_PID_PATH);

    // Only a process with root rights can switch its workers to another user, so the default user
    // and group are looked up only then. Otherwise the user stays unset, which shows as -1.
    if (geteuid() == 0) {
        struct passwd  *pw = getpwnam(HLV_USER);
        struct group   *gr = getgrnam(HLV_GROUP);

        ASSERT_NE(pw, nullptr);
        ASSERT_NE(gr, nullptr);
        EXPECT_EQ(ccf->user, pw->pw_uid);
        EXPECT_EQ(ccf->group, gr->gr_gid);
        EXPECT_STREQ(ccf->username, HLV_USER);

    } else {
        EXPECT_EQ(ccf->user, (hlv_uid_t) -1);
    }
}


TEST_F(CoreTest, DirectiveErrors)
{
    // Pairs of a configuration and the message it must cause. 4294967297 is 2^32 + 1, which would
    // pass as 1 if it were cut to 32 bits, and the mask of 1025 digits is one longer than the
    // limit.
    const std::pair<std::string, std::string>  cases[] = {
        { "worker_processes x;",
          "\"worker_processes\" directive invalid value" },
        { "worker_processes 2;\nworker_processes 3;",
          "\"worker_processes\" directive is duplicate" },
        { "worker_priority 5x;", "\"worker_priority\" directive invalid number" },
        { "worker_priority 4294967297;",
          "\"worker_priority\" directive invalid number" },
        { "worker_priority 1;\nworker_priority 2;",
          "\"worker_priority\" directive is duplicate" },
        { "debug_points sometimes;", "invalid value \"sometimes\"" },
        { "daemon on;\ndaemon on;", "\"daemon\" directive is duplicate" },
        { "env A B;", "invalid number of arguments in \"env\" directive" },
        { "worker_cpu_affinity 10x1;",
          "invalid character \"x\" in \"worker_cpu_affinity\"" },
        { "worker_cpu_affinity auto 01 10;",
          "invalid number of arguments in \"worker_cpu_affinity\" directive" },
        { "worker_cpu_affinity " + std::string(1025, '1') + ";",
          "\"worker_cpu_affinity\" supports up to 1024 CPUs only" },
        { "worker_cpu_affinity 1;\nworker_cpu_affinity 1;",
          "\"worker_cpu_affinity\" directive is duplicate" },
    };

    for (const auto &c : cases) {
        // A new cycle for each case, because settings left by an earlier one would turn a later
        // directive into a duplicate.
        hlv_test_cycle  tc;

        EXPECT_EQ(tc.parse(c.first), HLV_CONF_ERROR) << c.first;
        std::string  last = tc.last();
        // The parser adds the place of the error after " in ". The cut is made at the last such
        // text, since messages like the one about the number of arguments contain " in "
        // themselves.
        EXPECT_EQ(last.substr(0, last.rfind(" in ")), c.second) << c.first;
    }
}


TEST_F(CoreTest, PriorityTakesASign)
{
    for (const auto &c : std::vector<std::pair<std::string, int>>{
             { "+3", 3 }, { "-20", -20 }, { "7", 7 } })
    {
        hlv_test_cycle  tc;

        ASSERT_EQ(tc.parse("worker_priority " + c.first + ";"), HLV_CONF_OK);
        auto  *conf = hlv_get_conf_type<hlv_core_conf_t>(tc.cycle->conf_ctx,
                                                         hlv_core_module);
        EXPECT_EQ(conf->priority, c.second) << c.first;
    }
}


TEST_F(CoreTest, UserNamesItsGroup)
{
    if (geteuid() != 0) {
        ASSERT_EQ(t.parse("user nobody;\n"), HLV_CONF_OK);
        // The directive is ignored with a warning rather than refused, so one configuration can
        // serve root and other users. t.at(1) supplies the place, the first line of the text.
        EXPECT_EQ(t.last(), "the \"user\" directive makes sense only if the "
                            "master process runs with super-user privileges, "
                            "ignored" + t.at(1));
        return;
    }

    ASSERT_EQ(t.parse("user nobody nogroup;\n"), HLV_CONF_OK) << t.last();
    EXPECT_EQ(ccf->user, getpwnam("nobody")->pw_uid);
    EXPECT_EQ(ccf->group, getgrnam("nogroup")->gr_gid);
    EXPECT_STREQ(ccf->username, "nobody");

    hlv_test_cycle  tc;
    EXPECT_EQ(tc.parse("user hlv_no_such_user;\n"), HLV_CONF_ERROR);
    // rfind() with position 0 finds a match only at the very start, so this is a test for a
    // prefix. The rest of the message depends on the system's error text.
    EXPECT_EQ(tc.last().rfind("getpwnam(\"hlv_no_such_user\") failed", 0), 0u)
        << tc.last();

    hlv_test_cycle  td;
    EXPECT_EQ(td.parse("user nobody hlv_no_such_group;\n"), HLV_CONF_ERROR);
    EXPECT_EQ(td.last().rfind("getgrnam(\"hlv_no_such_group\") failed", 0),
              0u) << td.last();
}


/* the environment handed to workers and to a new executable */

struct EnvironmentTest : CoreTest {
    char  **saved_environ = nullptr;
    char  **saved_os_environ = nullptr;

    // strings owns the text and env holds pointers into it, ended by a null as environ requires.
    // hlv_os_environ points at env, so both must stay unchanged until TearDown() has restored the
    // globals.
    std::vector<std::string>  strings;
    std::vector<char *>       env;

    void SetUp() override
    {
        CoreTest::SetUp();
        saved_environ = environ;
        saved_os_environ = hlv_os_environ;
    }

    void TearDown() override
    {
        environ = saved_environ;
        hlv_os_environ = saved_os_environ;
    }

    // Makes the given variables the environment the process seems to have been started with. They
    // are moved into strings before any pointer is taken, because moving a short string afterwards
    // could change where its text lies.
    void
    received(std::vector<std::string> vars)
    {
        strings = std::move(vars);
        env.clear();

        for (auto &s : strings) {
            env.push_back(s.data());
        }

        env.push_back(nullptr);
        hlv_os_environ = env.data();
    }

    static std::vector<std::string>
    list(char **e)
    {
        std::vector<std::string>  v;

        for (; *e; e++) {
            v.push_back(*e);
        }

        return v;
    }
};


// HOMEDIR stands before HOME to show that a name must match up to its equals sign. ABSENT is not
// in the received environment and is left out, FOO brings its own value with a second equals sign
// kept, and TZ is passed on without being named.
TEST_F(EnvironmentTest, NamedVariablesValuesAndTimeZone)
{
    received({ "HOMEDIR=/x", "HOME=/root", "PATH=/bin", "TZ=UTC" });

    ASSERT_EQ(t.parse("env HOME;\nenv FOO=bar=baz;\nenv ABSENT;\nenv PATH;\n"),
              HLV_CONF_OK) << t.last();

    // On entry the number of spare slots wanted at the end, on return the number of variables
    // written. Here 2 goes in and 4 comes out.
    hlv_uint_t   n = 2;
    char       **e = hlv_set_environment(t.cycle, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n, 4u);

    // The list is not relied on to be ended when spare slots were asked for, so the first of them
    // takes the null before list() walks the array.
    e[n] = NULL;
    EXPECT_EQ(list(e), (std::vector<std::string>{
                  "HOME=/root", "FOO=bar=baz", "PATH=/bin", "TZ=UTC" }));
    // A list made with a count belongs to the caller. The one made below with a null count is kept
    // for the cycle, so it is not freed here, and a second call returns the same pointer.
    hlv_free(e);

    /* the children's environment becomes the process's own */
    char  **w = hlv_set_environment(t.cycle, NULL);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(environ, w);
    EXPECT_EQ(hlv_set_environment(t.cycle, NULL), w);
    EXPECT_EQ(list(w), (std::vector<std::string>{
                  "HOME=/root", "FOO=bar=baz", "PATH=/bin", "TZ=UTC" }));

    /* the pool's cleanup frees it once it is no longer in use */
    environ = saved_environ;
}


TEST_F(EnvironmentTest, TimeZoneOnlyWhenReceivedOrConfigured)
{
    received({ "HOME=/root" });

    hlv_uint_t   n = 0;
    char       **e = hlv_set_environment(t.cycle, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e[0], nullptr);
    hlv_free(e);

    hlv_test_cycle  tc;
    ASSERT_EQ(tc.parse("env TZ=Europe/Paris;\n"), HLV_CONF_OK);

    // The received TZ differs from the configured one. The configured value wins, and TZ must not
    // be added a second time.
    received({ "TZ=UTC" });
    n = 0;
    e = hlv_set_environment(tc.cycle, &n);
    ASSERT_NE(e, nullptr);
    e[n] = NULL;
    EXPECT_EQ(list(e), (std::vector<std::string>{ "TZ=Europe/Paris" }));
    hlv_free(e);
}


TEST_F(EnvironmentTest, EnvEntryKeepsTheWholeTextAndTheNameLength)
{
    ASSERT_EQ(t.parse("env NAME=value;\nenv BARE;\n"), HLV_CONF_OK);

    auto  *var = hlv_array_elts<hlv_str_t>(&ccf->env);
    ASSERT_EQ(ccf->env.nelts, 2u);
    // The length covers only the name, while the data runs on to the end of the text. The byte at
    // data[len] thus tells the two forms apart: an equals sign for "NAME=value", a zero for a bare
    // name.
    EXPECT_EQ(var[0].len, 4u);
    EXPECT_STREQ((char *) var[0].data, "NAME=value");
    EXPECT_EQ(var[1].len, 4u);
    EXPECT_EQ(var[1].data[4], '\0');
}


/* reopening the named files, as on the reopen signal */

struct ReopenTest : ::testing::Test {
    hlv_test_cycle  t;

    void SetUp() override
    {
        /* standard error stays the test's own */
        t.cycle->log_use_stderr = 1;
    }

    // Closes what the tests opened but leaves descriptors 0 to 2 alone, as they are the test
    // program's own standard streams. An entry with fd -1 is skipped by the same check.
    void TearDown() override
    {
        for (hlv_list_part_t *part = &t.cycle->open_files.part; part;
             part = part->next)
        {
            auto  *file = static_cast<hlv_open_file_t *>(part->elts);

            for (hlv_uint_t i = 0; i < part->nelts; i++) {
                if (file[i].fd > 2) {
                    close(file[i].fd);
                }
            }
        }
    }

    // Registers a file with the cycle and opens it, as a load would. The path is copied to the
    // pool with its ending zero, since the local string is gone on return. If the file cannot be
    // opened, the entry is still returned, with fd -1.
    hlv_open_file_t *
    open_file(const std::string &name)
    {
        std::string   path = t.prefix + name;
        hlv_str_t     n;

        n.len = path.size();
        n.data = (u_char *) hlv_pnalloc(t.pool, path.size() + 1);
        memcpy(n.data, path.c_str(), path.size() + 1);

        hlv_open_file_t  *file = hlv_conf_open_file(t.cycle, &n);

        if (file != NULL) {
            file->fd = open(path.c_str(), O_WRONLY|O_APPEND|O_CREAT, 0644);
        }

        return file;
    }

    // Static because the handler is a plain function pointer and gets no fixture object. A test
    // that uses it must reset the count first.
    static int  flushes;

    static void
    flush(hlv_open_file_t *, hlv_log_t *)
    {
        flushes++;
    }
};

int  ReopenTest::flushes;


TEST_F(ReopenTest, MovedFileIsMadeAgainAndTheOldDescriptorClosed)
{
    hlv_open_file_t  *file = open_file("access.log");
    ASSERT_NE(file, nullptr);
    ASSERT_GE(file->fd, 0);

    file->flush = flush;
    flushes = 0;

    // A descriptor follows the file and not its name, so after the rename it would go on writing
    // to access.log.1. Reopening by name is what creates a new access.log.
    int  old_fd = file->fd;
    ASSERT_EQ(write(old_fd, "before\n", 7), 7);
    ASSERT_EQ(rename((t.prefix + "access.log").c_str(),
                     (t.prefix + "access.log.1").c_str()), 0);

    // The unset user value asks for no change of owner, so the test also works without root
    // rights.
    hlv_reopen_files(t.cycle, (hlv_uid_t) HLV_CONF_UNSET_UINT);

    EXPECT_EQ(flushes, 1);
    ASSERT_GE(file->fd, 0);
    EXPECT_NE(file->fd, old_fd);
    // Getting the flags of a closed descriptor fails, which shows that the old one was closed. The
    // buffered data must be flushed before that, hence the count of one above.
    EXPECT_EQ(fcntl(old_fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(file->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    ASSERT_EQ(write(file->fd, "after\n", 6), 6);

    std::ifstream  now(t.prefix + "access.log"), moved(t.prefix + "access.log.1");
    std::string    a, b;
    std::getline(now, a);
    std::getline(moved, b);
    EXPECT_EQ(a, "after");
    EXPECT_EQ(b, "before");
}


TEST_F(ReopenTest, FileThatCannotBeOpenedKeepsItsDescriptor)
{
    hlv_open_file_t  *file = open_file("gone/access.log");
    ASSERT_NE(file, nullptr);

    /* the directory does not exist: the entry keeps what it had */
    file->fd = dup(1);
    // A duplicate of standard output gives the entry a valid descriptor above 2. It can be
    // compared after the failed reopening, and TearDown() can close it without harm to the test's
    // own output.
    int  fd = file->fd;

    hlv_reopen_files(t.cycle, (hlv_uid_t) HLV_CONF_UNSET_UINT);

    EXPECT_EQ(file->fd, fd);
    EXPECT_EQ(t.last().rfind("open() \"" + t.prefix + "gone/access.log\" "
                             "failed (2: ", 0), 0u) << t.last();
}


TEST_F(ReopenTest, OwnerAndModeGoToTheWorkerUserOnlyForRegularFiles)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }

    struct passwd  *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);

    hlv_open_file_t  *file = open_file("error.log");
    ASSERT_NE(file, nullptr);
    // Mode 0200 lets the owner write but not read. After reopening, 0400 is added and gives 0600,
    // so the worker user can both read and write its log.
    ASSERT_EQ(chmod((t.prefix + "error.log").c_str(), 0200), 0);

    /* a link to a device (a node of its own, like /dev/null) is left alone */
    std::string  node = t.prefix + "null";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR|0644, makedev(1, 3)), 0);
    ASSERT_EQ(symlink(node.c_str(), (t.prefix + "null.log").c_str()), 0);
    hlv_open_file_t  *null = open_file("null.log");
    ASSERT_NE(null, nullptr);
    ASSERT_GE(null->fd, 0);

    struct stat  dev;
    ASSERT_EQ(stat(node.c_str(), &dev), 0);

    hlv_reopen_files(t.cycle, pw->pw_uid);

    struct stat  st;
    ASSERT_EQ(stat((t.prefix + "error.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, dev.st_uid);
    EXPECT_EQ(st.st_mode, dev.st_mode);
}


/* listening sockets across loads */

hlv_listening_t *
listening(hlv_cycle_t *cycle, const std::string &text)
{
    auto  *ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);

    for (hlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        std::string  addr((char *) ls[i].addr_text.data, ls[i].addr_text.len);

        // The stored length of an address may include a trailing zero byte, so the text is tried
        // both as it is and with one added.
        if (addr == text || addr == text + std::string(1, '\0')) {
            return &ls[i];
        }
    }

    return nullptr;
}


// Binding to port 0 makes the kernel choose an unused port, which getsockname() then reads back.
// The socket is closed before returning so that the configuration under test can bind the port
// itself.
int
free_port()
{
    int                 s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in  sin{};
    socklen_t           len = sizeof(sin);

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
    EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);
    close(s);

    return ntohs(sin.sin_port);
}


bool
is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}


TEST_F(CycleTest, ListeningSocketsCarriedOverByAddress)
{
    int          p[6];
    std::string  a[6];

    for (int i = 0; i < 6; i++) {
        p[i] = free_port();
        a[i] = "127.0.0.1:" + std::to_string(p[i]);
    }

    std::string  unix_path = prefix + "s.sock";

    hlv_cycle_t  *c1 = load("test_listen " + a[0] + ";\n"
                            "test_listen " + a[1] + " backlog=100;\n"
                            "test_listen " + a[2] + ";\n"
                            "test_listen " + a[3] + " deferred;\n"
                            "test_listen " + a[4] + ";\n"
                            "test_listen unix:" + unix_path + ";\n");
    ASSERT_NE(c1, nullptr) << t.last();

    int  fd[5];
    // Descriptors are noted now because the second load releases c1, and its listening array must
    // not be read after that.
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(listening(c1, a[i]), nullptr) << a[i];
        fd[i] = listening(c1, a[i])->fd;
        ASSERT_GE(fd[i], 0);
    }

    hlv_listening_t  *u1 = listening(c1, "unix:" + unix_path);
    ASSERT_NE(u1, nullptr);
    int  ufd = u1->fd;
    ASSERT_EQ(access(unix_path.c_str(), F_OK), 0);
    EXPECT_NE(sockopt_int(fd[3], IPPROTO_TCP, TCP_DEFER_ACCEPT), 0);

    // One difference per address: a[0] none, a[1] a larger backlog, a[2] gains reuseport, a[3]
    // loses deferred and a[4] gains it. The unix socket is no longer named and a[5] is new.
    hlv_cycle_t  *c2 = load("test_listen " + a[0] + ";\n"
                            "test_listen " + a[1] + " backlog=200;\n"
                            "test_listen " + a[2] + " reuseport;\n"
                            "test_listen " + a[3] + ";\n"
                            "test_listen " + a[4] + " deferred;\n"
                            "test_listen " + a[5] + ";\n");
    ASSERT_NE(c2, nullptr) << t.last();

    /* the same address keeps its socket */
    for (int i = 0; i < 5; i++) {
        hlv_listening_t  *ls = listening(c2, a[i]);
        ASSERT_NE(ls, nullptr) << a[i];
        EXPECT_EQ(ls->fd, fd[i]) << a[i];
        // open tells whether this load created the socket itself. It is 0 for one taken over, so a
        // load that fails later can close its own sockets and leave the running ones.
        EXPECT_EQ(ls->open, 0u) << a[i];
        EXPECT_NE(ls->previous, nullptr) << a[i];
    }

    // listen asks for another listen() call. An inherited socket needs it only if its backlog
    // changed, here from 100 to 200, because calling it again is how the kernel learns the new
    // value.
    EXPECT_EQ(listening(c2, a[0])->listen, 0u);
    EXPECT_EQ(listening(c2, a[1])->listen, 1u);

    /* a socket of the old configuration takes the new settings */
    EXPECT_EQ(sockopt_int(fd[2], SOL_SOCKET, SO_REUSEPORT), 1);
    // The add_reuseport request is cleared once the option is on the socket, while delete_deferred
    // and add_deferred are still set after the load. The socket options themselves are read as
    // well, to show that the settings took effect.
    EXPECT_EQ(listening(c2, a[2])->add_reuseport, 0u);
    EXPECT_EQ(listening(c2, a[3])->delete_deferred, 1u);
    EXPECT_EQ(sockopt_int(fd[3], IPPROTO_TCP, TCP_DEFER_ACCEPT), 0);
    EXPECT_EQ(listening(c2, a[4])->add_deferred, 1u);
    EXPECT_NE(sockopt_int(fd[4], IPPROTO_TCP, TCP_DEFER_ACCEPT), 0);

    /* a new address gets a new socket */
    hlv_listening_t  *fresh = listening(c2, a[5]);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->open, 1u);
    EXPECT_GE(fresh->fd, 0);
    EXPECT_EQ(sockopt_int(fresh->fd, SOL_SOCKET, SO_ACCEPTCONN), 1);

    /* one the new configuration does not name is closed, its file removed */
    EXPECT_FALSE(is_open(ufd));
    EXPECT_NE(access(unix_path.c_str(), F_OK), 0);

    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(is_open(fd[i])) << a[i];
    }
}


// Fails a reload at two points, while parsing and while opening sockets, and checks each time that
// the running cycle keeps its socket.
TEST_F(CycleTest, FailedReloadKeepsTheRunningSocketsAndClosesTheNewOnes)
{
    std::string  a0 = "127.0.0.1:" + std::to_string(free_port());
    int          p1 = free_port(), p2 = free_port();
    std::string  a1 = "127.0.0.1:" + std::to_string(p1);
    std::string  a2 = "127.0.0.1:" + std::to_string(p2);

    hlv_cycle_t  *c1 = load("test_listen " + a0 + ";\n");
    ASSERT_NE(c1, nullptr) << t.last();
    int  fd = listening(c1, a0)->fd;

    /* a syntax error: nothing is opened */
    EXPECT_EQ(load("test_listen " + a0 + ";\ntest_listen " + a1 + ";\n"
                   "bogus;\n"), nullptr);

    /* a2 is taken by someone else: a1 was opened by then and goes again */
    auto  bound = [](int port) {
        int                 s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in  sin{};

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);

        // Without SO_REUSEADDR or SO_REUSEPORT on this socket, bind() fails when another socket
        // holds the port. The -1 result is therefore also the sign that a port was left open.
        if (bind(s, (struct sockaddr *) &sin, sizeof(sin)) != 0) {
            close(s);
            return -1;
        }

        return s;
    };

    int  other = bound(p2);
    ASSERT_GE(other, 0);
    // The port is now held by a listening socket, so the load cannot bind a2. Its sockets are
    // opened in the order of the configuration, which is why a1 comes before a2.
    ASSERT_EQ(listen(other, 1), 0);

    EXPECT_EQ(load("test_listen " + a0 + ";\ntest_listen " + a1 + ";\n"
                   "test_listen " + a2 + ";\n"), nullptr);
    close(other);

    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(sockopt_int(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(listening(c1, a0)->fd, fd);

    int  again = bound(p1);
    EXPECT_GE(again, 0) << "the failed load left " << a1 << " open";
    close(again);
}


TEST_F(CycleTest, NewBinaryGetsTheSocketsAndThePidFileMoves)
{
    std::string  a0 = "127.0.0.1:" + std::to_string(free_port());
    std::string  a1 = "127.0.0.1:" + std::to_string(free_port());

    hlv_cycle_t  *cycle = load("test_listen " + a0 + ";\n"
                               "test_listen " + a1 + ";\n"
                               "env KEPT=yes;\n");
    ASSERT_NE(cycle, nullptr) << t.last();

    std::string  pid = prefix + "halvo.pid", out = prefix + "env.out";
    // The file has to exist, since the call below moves it before it starts the new program. Its
    // content plays no part.
    std::ofstream(pid) << "1\n";

    // A shell stands in for the new executable and writes three of its environment variables to a
    // file, one per line, so that the test can see what was handed over.
    std::string  script = "printf '%s\\n%s\\n%s\\n' \"$HALVO\" \"$KEPT\" "
                          "\"$SPARE\" > " + out;
    char  *argv[] = { (char *) "/bin/sh", (char *) "-c",
                      (char *) script.c_str(), NULL };

    hlv_pid_t  child = hlv_exec_new_binary(cycle, argv);
    ASSERT_GT(child, 0);

    int  status;
    // Waiting for the child also makes sure that its output is complete before the file is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    std::ifstream  in(out);
    std::string    halvo, kept, spare;
    std::getline(in, halvo);
    std::getline(in, kept);
    std::getline(in, spare);

    // HALVO lists the inherited descriptors in the order of the configuration, each followed by a
    // semicolon. Descriptors 7 and 8, for example, would give "7;8;".
    EXPECT_EQ(halvo, std::to_string(listening(cycle, a0)->fd) + ";"
                     + std::to_string(listening(cycle, a1)->fd) + ";");
    EXPECT_EQ(kept, "yes");
    EXPECT_EQ(spare, std::string(294, 'X'));

    // The pid file stays under its .oldbin name after the call. The second attempt below then
    // finds nothing to rename and must return before it starts a process.
    EXPECT_NE(access(pid.c_str(), F_OK), 0);
    EXPECT_EQ(access((pid + ".oldbin").c_str(), F_OK), 0);

    /* without a pid file to move nothing is started */
    t.lines.clear();
    EXPECT_EQ(hlv_exec_new_binary(cycle, argv), HLV_INVALID_PID);

    std::ifstream  log(error_log);
    std::string    text((std::istreambuf_iterator<char>(log)),
                        std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("rename() " + pid + " to " + pid + ".oldbin failed "
                        "before executing new binary process \"/bin/sh\" "
                        "(2: No such file or directory)"),
              std::string::npos) << text;
}


/* the timers of a single process and of a worker shutting down */

struct TimerCycleTest : CycleTest {
    void SetUp() override
    {
        CycleTest::SetUp();
        ASSERT_EQ(hlv_event_timer_init(&t.log), HLV_OK);
    }

    // Moves the cached clock forward by hand and runs the timers that are due, so waits of 30
    // seconds take no real time.
    static void
    advance(hlv_msec_t ms)
    {
        hlv_current_msec = hlv_current_msec + ms;
        hlv_event_expire_timers();
    }

    static int  destroyed;

    static void
    mark_destroyed(void *)
    {
        destroyed++;
    }
};

int  TimerCycleTest::destroyed;


TEST_F(TimerCycleTest, SingleProcessKeepsTheOldCycleWhileItHasConnections)
{
    // Set after SetUp(), which has saved the old value for TearDown(). Only in this mode is the
    // old cycle kept back and put on hlv_old_cycles.
    hlv_process = HLV_PROCESS_SINGLE;

    hlv_cycle_t  *c1 = load("");
    ASSERT_NE(c1, nullptr) << t.last();

    // The handler runs when c1's pool is destroyed, so the counter shows the moment the old cycle
    // is released without reading memory that may be gone.
    hlv_pool_cleanup_t  *cln = hlv_pool_cleanup_add(c1->pool, 0);
    ASSERT_NE(cln, nullptr);
    cln->handler = mark_destroyed;
    destroyed = 0;

    /* one open connection in the old table */
    hlv_connection_t  conns[2]{};
    // A slot with fd -1 is free; any other number counts as an open connection. The 5 only marks
    // the slot as used and need not be a real descriptor.
    conns[0].fd = -1;
    conns[1].fd = 5;
    c1->connections = conns;
    c1->connection_n = 2;

    hlv_cycle_t  *c2 = load("");
    ASSERT_NE(c2, nullptr) << t.last();

    EXPECT_EQ(c2->old_cycle, c1);
    ASSERT_EQ(hlv_old_cycles.nelts, 1u);
    EXPECT_EQ(hlv_array_elts<hlv_cycle_t *>(&hlv_old_cycles)[0], c1);
    EXPECT_EQ(destroyed, 0);

    /* looked at every 30 s: still in use */
    advance(29999);
    EXPECT_EQ(destroyed, 0);
    // 29999 + 1 makes exactly 30000 ms, so the first look happens here. It finds conns[1] in use
    // and sets the timer again, which is why the next look takes another full 30000 ms.
    advance(1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(hlv_old_cycles.nelts, 1u);

    /* closed: released at the next look, and the list with it */
    conns[1].fd = -1;
    advance(30000);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(hlv_old_cycles.nelts, 0u);
    EXPECT_EQ(hlv_event_find_timer(), HLV_TIMER_INFINITE);
}


TEST_F(TimerCycleTest, ShutdownTimerClosesAllButListenersChannelsAndResolvers)
{
    hlv_cycle_t  *cycle = load("worker_shutdown_timeout 5s;\n");
    ASSERT_NE(cycle, nullptr) << t.last();

    // Static so that the lambda below can reach it without a capture; only a lambda without
    // captures converts to a plain function pointer. It is cleared because it would keep its
    // contents if the test ran again in the same process.
    static std::vector<hlv_connection_t *>  closed;
    closed.clear();

    hlv_connection_t  conns[5]{};
    hlv_event_t       reads[5]{};

    for (int i = 0; i < 5; i++) {
        conns[i].fd = 10 + i;
        conns[i].read = &reads[i];
        reads[i].data = &conns[i];
        // Stands in for a connection's read handler. Both flags must already be set when it is
        // called, as they are how a real handler learns that it has to close the connection.
        reads[i].handler = [](hlv_event_t *ev) {
            auto  *c = (hlv_connection_t *) ev->data;
            EXPECT_TRUE(c->close);
            EXPECT_TRUE(c->error);
            closed.push_back(c);
        };
    }

    // Leaves conns[0] as the only ordinary open connection: slot 1 is free, and 2, 3 and 4 are a
    // listener, a channel and a resolver.
    conns[1].fd = -1;
    reads[2].accept = 1;
    reads[3].channel = 1;
    reads[4].resolver = 1;

    cycle->connections = conns;
    cycle->connection_n = 5;

    hlv_set_shutdown_timer(cycle);

    /* it does not keep an exiting worker alive by itself */
    EXPECT_EQ(hlv_event_find_timer(), 5000u);
    // The timer is found by the search above but does not count here, so a worker whose other work
    // is done can exit before the 5 seconds are over.
    EXPECT_EQ(hlv_event_no_timers_left(), HLV_OK);

    advance(4999);
    EXPECT_TRUE(closed.empty());
    advance(1);
    EXPECT_EQ(closed, (std::vector<hlv_connection_t *>{ &conns[0] }));

    // The array lives on this function's stack, so the cycle must let go of it before TearDown()
    // destroys the cycle's pool.
    cycle->connections = NULL;
    cycle->connection_n = 0;
}


// An unset worker_shutdown_timeout becomes 0, which means no limit, and so no timer may be added.
TEST_F(TimerCycleTest, NoShutdownTimerWithoutTimeout)
{
    hlv_cycle_t  *cycle = load("");
    ASSERT_NE(cycle, nullptr) << t.last();

    hlv_set_shutdown_timer(cycle);
    EXPECT_EQ(hlv_event_find_timer(), HLV_TIMER_INFINITE);
}

}  // namespace
