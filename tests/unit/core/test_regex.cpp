#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <hlv_test_python.h>
#include "hlv_test_cycle.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

/*
 * Each test is one configuration load: a cycle whose regex configuration
 * collects what is compiled, studied when the test calls study().
 */

struct RegexTest : ::testing::Test {
    hlv_test_cycle  t;
    hlv_pool_t     *pool = t.pool;
    u_char          errbuf[1024];

    void SetUp() override
    {
        hlv_regex_init();
    }

    hlv_regex_conf_t *conf()
    {
        return hlv_get_conf_type<hlv_regex_conf_t>(t.cycle->conf_ctx,
                                                   hlv_regex_module);
    }

    /* the rest of a load: the directives, then the module's hooks */
    void study(const std::string &directives)
    {
        auto  *ctx = (hlv_core_module_t *) hlv_regex_module.ctx;

        ASSERT_EQ(t.parse(directives), HLV_CONF_OK) << t.last();
        ASSERT_EQ(ctx->init_conf(t.cycle, conf()), HLV_CONF_OK);
        ASSERT_EQ(hlv_regex_module.init_module(t.cycle), HLV_OK);
    }

    /* the pattern is kept in the pool, NUL-terminated as compiling needs */
    hlv_regex_compile_t compile(const std::string &pattern,
                                hlv_uint_t options = 0, size_t errlen = 0)
    {
        hlv_regex_compile_t  rc{};

        rc.pattern.len = pattern.size();
        rc.pattern.data = (u_char *) hlv_pnalloc(pool, pattern.size() + 1);
        memcpy(rc.pattern.data, pattern.c_str(), pattern.size() + 1);
        rc.pool = pool;
        rc.options = options;
        rc.err.len = errlen ? errlen : sizeof(errbuf);
        rc.err.data = errbuf;

        return rc;
    }

    hlv_regex_t *regex(const std::string &pattern, hlv_uint_t options = 0)
    {
        hlv_regex_compile_t  rc = compile(pattern, options);

        EXPECT_EQ(hlv_regex_compile(&rc), HLV_OK) << err(rc);
        return rc.regex;
    }

    static std::string err(const hlv_regex_compile_t &rc)
    {
        return std::string((char *) rc.err.data, rc.err.len);
    }
};


hlv_str_t
str(const std::string &s)
{
    return hlv_str_t{ s.size(), (u_char *) s.data() };
}


/* literals outlive the statement, a temporary string would not */

hlv_str_t
str(const char *s)
{
    return hlv_str_t{ strlen(s), (u_char *) s };
}


TEST_F(RegexTest, CompileErrors)
{
    hlv_regex_compile_t  rc = compile("abc", 4);

    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc), "regex \"abc\" compilation failed: invalid options");

    rc = compile("abc", HLV_REGEX_CASELESS | HLV_REGEX_MULTILINE | 8);
    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc), "regex \"abc\" compilation failed: invalid options");

    /* the error is at the very end: no position */
    rc = compile("(abc");
    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc), "pcre_compile() failed: missing ) in \"(abc\"");

    /* elsewhere: the rest of the pattern from there */
    rc = compile("ab)cd");
    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc), "pcre_compile() failed: unmatched parentheses"
                       " in \"ab)cd\" at \")cd\"");

    rc = compile("a[b");
    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc).rfind("pcre_compile() failed: missing terminating ]", 0),
              0u) << err(rc);

    /* the caller's buffer bounds the text */
    rc = compile("abc", 4, 10);
    EXPECT_EQ(hlv_regex_compile(&rc), HLV_ERROR);
    EXPECT_EQ(err(rc), "regex \"abc");
}


TEST_F(RegexTest, CapturesAndNames)
{
    hlv_regex_compile_t  rc = compile("^/(?<year>\\d{4})/(?<mon>\\d\\d)/(\\d+)$");

    ASSERT_EQ(hlv_regex_compile(&rc), HLV_OK) << err(rc);
    EXPECT_EQ(rc.captures, 3);
    EXPECT_EQ(rc.named_captures, 2);

    /* entries: the group in two bytes, most significant first, the name */
    ASSERT_EQ(rc.name_size, 2 + 4 + 1);
    std::vector<std::pair<int, std::string>>  names;

    for (int i = 0; i < rc.named_captures; i++) {
        u_char  *e = rc.names + i * rc.name_size;
        names.emplace_back(e[0] << 8 | e[1], std::string((char *) e + 2));
    }

    EXPECT_EQ(names, (std::vector<std::pair<int, std::string>>{
                         { 2, "mon" }, { 1, "year" } }));

    /* no groups: the name fields are left as they were */
    rc = compile("^/static/");
    rc.named_captures = 77;
    rc.name_size = 78;
    ASSERT_EQ(hlv_regex_compile(&rc), HLV_OK);
    EXPECT_EQ(rc.captures, 0);
    EXPECT_EQ(rc.named_captures, 77);
    EXPECT_EQ(rc.name_size, 78);
    EXPECT_EQ(rc.names, nullptr);

    /* groups without names */
    rc = compile("(a)(b)");
    rc.name_size = 78;
    ASSERT_EQ(hlv_regex_compile(&rc), HLV_OK);
    EXPECT_EQ(rc.captures, 2);
    EXPECT_EQ(rc.named_captures, 0);
    EXPECT_EQ(rc.name_size, 78);
}


TEST_F(RegexTest, Options)
{
    hlv_str_t  upper = str("ABC"), lines = str("x\nabc");

    EXPECT_EQ(hlv_regex_exec(regex("abc"), &upper, NULL, 0), -1);
    EXPECT_EQ(hlv_regex_exec(regex("abc", HLV_REGEX_CASELESS), &upper, NULL, 0),
              0);
    EXPECT_EQ(hlv_regex_exec(regex("^abc"), &lines, NULL, 0), -1);
    EXPECT_EQ(hlv_regex_exec(regex("^abc", HLV_REGEX_MULTILINE), &lines,
                             NULL, 0), 0);
}


/* the result and the first `rc` pairs of offsets, or all the vector's */

struct Match {
    hlv_int_t         rc;
    std::vector<int>  offsets;

    bool operator==(const Match &) const = default;
};


std::ostream &
operator<<(std::ostream &os, const Match &m)
{
    os << "rc " << m.rc << ":";
    for (int o : m.offsets) {
        os << ' ' << o;
    }
    return os;
}


Match
match(hlv_regex_t *re, const std::string &subject, hlv_uint_t size)
{
    std::vector<int>  v(size + 1, -7);
    hlv_str_t         s = str(subject);
    Match             m;

    m.rc = hlv_regex_exec(re, &s, size ? v.data() : NULL, size);

    /* only the first two thirds carry offsets */
    size_t  pairs = m.rc > 0 ? (size_t) m.rc : m.rc == 0 ? size / 3 : 0;

    m.offsets.assign(v.begin(), v.begin() + 2 * pairs);
    EXPECT_EQ(v[size], -7) << "written past the vector";

    return m;
}


struct Case {
    std::string  pattern;
    std::string  subject;
};


const Case  cases[] = {
    { "^/(?<year>\\d{4})/(?<mon>\\d\\d)/(\\d+)$", "/2024/05/17" },
    { "^/(?<year>\\d{4})/(?<mon>\\d\\d)/(\\d+)$", "/2024/5/17" },
    { "(a)|(b)", "b" },
    { "(a)(b)?c", "xacx" },
    { "(a)\\1", "xaay" },
    { "(a)\\1", "xaby" },
    { "(\\w)(\\w)\\2\\1", "abba" },
    { "(?i)HeLLo (w)orld", "say hello world" },
    { "(\\w+)@(\\w+)\\.com", "mail: joe@example.com!" },
    { "((a)|b)+", "ab" },
    { "x*", "" },
    { "abc", "abd" },
    { "^(?:(\\d+)\\.){3}(\\d+)$", "10.0.12.255" },
    { "\\.(?<ext>jpe?g|png)$", "/img/cat.jpeg" },
};


/*
 * python's re reads these patterns alike (with (?P<name>) for names); it
 * prints the spans of every group, -1 -1 for a group that took no part.
 */

const char  spans[] =
    "import sys, re\n"
    "for line in sys.stdin:\n"
    "    p, s = [bytes.fromhex(f).decode() for f in line.strip().split(\":\")]\n"
    "    p = re.sub(r\"\\(\\?<(?=[A-Za-z_])\", \"(?P<\", p)\n"
    "    m = re.search(p, s)\n"
    "    if m is None:\n"
    "        print(\"-1\")\n"
    "    else:\n"
    "        print(\" \".join(\"%d %d\" % m.span(i) for i in range(m.re.groups + 1)))\n";


/* studied by default, with JIT off, and compiled by the JIT */

struct RegexStudyTest : RegexTest, ::testing::WithParamInterface<const char *> {
    void study()
    {
        RegexTest::study(GetParam());
    }

    bool jit()
    {
        return strstr(GetParam(), "on") != NULL;
    }

    void expect_jit(hlv_regex_t *re)
    {
        int  on = 0;

        if (re->extra) {
            ASSERT_EQ(pcre_fullinfo(re->code, re->extra, PCRE_INFO_JIT, &on), 0);
        }

        EXPECT_EQ(on, jit() ? 1 : 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Jit, RegexStudyTest,
                         ::testing::Values("", "pcre_jit off;",
                                           "pcre_jit on;"));


TEST_P(RegexStudyTest, CapturesAgreeWithPython)
{
    std::vector<std::string>  in;

    for (const Case &c : cases) {
        in.push_back(hlv_test_hex(c.pattern) + ":" + hlv_test_hex(c.subject));
    }

    std::vector<std::string>  out = hlv_test_python(spans, in);
    ASSERT_EQ(out.size(), std::size(cases));

    std::vector<hlv_regex_compile_t>  compiled;

    for (const Case &c : cases) {
        compiled.push_back(compile(c.pattern));
        ASSERT_EQ(hlv_regex_compile(&compiled.back()), HLV_OK)
            << err(compiled.back());
    }

    study();

    for (size_t i = 0; i < std::size(cases); i++) {
        const Case           &c = cases[i];
        hlv_regex_compile_t  &rc = compiled[i];

        SCOPED_TRACE(c.pattern + " on \"" + c.subject + "\"");
        expect_jit(rc.regex);

        Match             m = match(rc.regex, c.subject, (rc.captures + 1) * 3);
        std::vector<int>  want;
        std::string       field;
        std::istringstream  words(out[i]);

        while (words >> field) {
            want.push_back(std::stoi(field));
        }

        if (want == std::vector<int>{ -1 }) {
            EXPECT_EQ(m.rc, HLV_REGEX_NO_MATCHED);
            continue;
        }

        /* groups after the last one that took part are not counted */
        ASSERT_EQ(want.size(), (size_t) (rc.captures + 1) * 2);
        ASSERT_GT(m.rc, 0);

        for (size_t k = 2 * m.rc; k < want.size(); k++) {
            EXPECT_EQ(want[k], -1);
        }

        want.resize(2 * m.rc);
        EXPECT_EQ(m.offsets, want);
    }
}


/*
 * A vector too small for every group, or none at all, still answers
 * whether the pattern matches: also with back references, for which the
 * matcher wants a larger vector of its own, and with recursion, which
 * saves a large vector at every level.
 */

TEST_P(RegexStudyTest, AnyVectorGivesTheRightAnswer)
{
    hlv_regex_t  *backref = regex("(a)\\1");
    hlv_regex_t  *two = regex("(a)(b)\\2");
    hlv_regex_t  *nested = regex("\\((?:[^()]|(?R))*\\)");
    hlv_regex_t  *plain = regex("(a)(b)");

    study();

    for (hlv_regex_t *re : { backref, two, nested, plain }) {
        expect_jit(re);
    }

    EXPECT_EQ(match(backref, "xaay", 0), (Match{ 0, {} }));
    EXPECT_EQ(match(backref, "xaby", 0), (Match{ -1, {} }));
    EXPECT_EQ(match(backref, "xaay", 3), (Match{ 0, { 1, 3 } }));
    EXPECT_EQ(match(backref, "xaay", 6), (Match{ 2, { 1, 3, 1, 2 } }));
    EXPECT_EQ(match(two, "abb", 3), (Match{ 0, { 0, 3 } }));
    EXPECT_EQ(match(two, "abb", 6), (Match{ 0, { 0, 3, 0, 1 } }));
    EXPECT_EQ(match(two, "abc", 6), (Match{ -1, {} }));
    EXPECT_EQ(match(two, "abb", 9), (Match{ 3, { 0, 3, 0, 1, 1, 2 } }));

    for (hlv_uint_t size : { 0, 3, 30, 33, 99, 300 }) {
        SCOPED_TRACE(size);
        EXPECT_EQ(match(nested, "x((a)(b))y", size).rc, size ? 1 : 0);
        EXPECT_EQ(match(nested, "x((a)(b)y", size).rc, size ? 1 : 0);
        EXPECT_EQ(match(nested, "x((ab", size).rc, -1);
    }

    EXPECT_EQ(match(nested, "x((a)(b))y", 3), (Match{ 1, { 1, 9 } }));
    EXPECT_EQ(match(plain, "ab", 3), (Match{ 0, { 0, 2 } }));
    EXPECT_EQ(match(plain, "ab", 0), (Match{ 0, {} }));
}


TEST_F(RegexTest, OnlyTheLoadsExpressionsAreStudied)
{
    hlv_regex_t  *during = regex("^/(\\w+)/");

    EXPECT_EQ(conf()->pcre_jit, HLV_CONF_UNSET);
    EXPECT_EQ(conf()->studies->part.nelts, 1u);

    study("");

    EXPECT_EQ(conf()->pcre_jit, 0);
    EXPECT_NE(during->extra, nullptr) << "a pattern with a group has study data";

    /* compiled once the load is over: not listed, never studied */
    hlv_regex_t  *after = regex("^/(\\w+)/");

    EXPECT_EQ(conf()->studies->part.nelts, 1u);
    EXPECT_EQ(after->extra, nullptr);
    EXPECT_TRUE(t.lines.empty()) << t.last();
}


TEST_F(RegexTest, ModuleTakesItsPlace)
{
    EXPECT_STREQ(hlv_regex_module.name, "hlv_regex_module");
    EXPECT_EQ(hlv_regex_module.type, (hlv_uint_t) HLV_CORE_MODULE);
    EXPECT_GT(hlv_regex_module.index, hlv_conf_module.index);
    EXPECT_EQ(hlv_modules[hlv_regex_module.index], &hlv_regex_module);
    hlv_str_t  *name = &((hlv_core_module_t *) hlv_regex_module.ctx)->name;

    EXPECT_EQ(std::string((char *) name->data, name->len), "regex");
}


TEST_F(RegexTest, PcreJitDirective)
{
    EXPECT_NE(t.parse("pcre_jit maybe;"), HLV_CONF_OK);

    hlv_regex_t  *re = regex("(a+)+b");

    study("pcre_jit on;");

    int  on = 0;
    EXPECT_EQ(conf()->pcre_jit, 1);
    EXPECT_EQ(pcre_fullinfo(re->code, re->extra, PCRE_INFO_JIT, &on), 0);
    EXPECT_EQ(on, 1);
}


/*
 * A load that fails is destroyed before its expressions are studied: the
 * list goes with it and a later compile must not touch it.
 */

TEST_F(RegexTest, FailedLoadLeavesNoList)
{
    {
        hlv_test_cycle  failed;

        ASSERT_NE(failed.parse("pcre_jit;"), HLV_CONF_OK);

        hlv_regex_compile_t  rc = compile("(x)");

        rc.pool = failed.pool;
        ASSERT_EQ(hlv_regex_compile(&rc), HLV_OK);
    }

    /* under the sanitizer a stale list would be a use after free */
    hlv_regex_t  *re = regex("(y)");
    hlv_str_t     s = str("xyz");

    EXPECT_EQ(hlv_regex_exec(re, &s, NULL, 0), 0);
}


struct Capture {
    std::string  text;

    static void write(hlv_log_t *log, hlv_uint_t, u_char *buf, size_t len)
    {
        ((Capture *) log->wdata)->text.append((char *) buf, len);
    }
};


TEST_F(RegexTest, ExecArray)
{
    hlv_array_t  *a = hlv_array_create(pool, 4, sizeof(hlv_regex_elt_t));
    hlv_str_t     s = str("/images/cat.png");
    hlv_log_t     log{};
    Capture       cap;

    ASSERT_NE(a, nullptr);

    log.log_level = HLV_LOG_DEBUG;
    log.writer = Capture::write;
    log.wdata = &cap;

    EXPECT_EQ(hlv_regex_exec_array(a, &s, &log), HLV_DECLINED);

    for (const char *p : { "^/static/", "\\.gif$", "\\.(png|jpe?g)$" }) {
        hlv_regex_elt_t  *e = hlv_array_push_type<hlv_regex_elt_t>(a);

        e->regex = regex(p);
        e->name = (u_char *) p;
    }

    EXPECT_EQ(hlv_regex_exec_array(a, &s, &log), HLV_OK);

    s = str("/images/cat.tiff");
    EXPECT_EQ(hlv_regex_exec_array(a, &s, &log), HLV_DECLINED);
    EXPECT_EQ(cap.text, "");

    /* a matching error stops the walk and is logged */
    pcre_extra  limit{};
    hlv_regex_t  *re = hlv_array_elts<hlv_regex_elt_t>(a)[1].regex;
    pcre_extra  *saved = re->extra;

    limit.flags = PCRE_EXTRA_MATCH_LIMIT;
    limit.match_limit = 0;
    re->extra = &limit;

    EXPECT_EQ(hlv_regex_exec_array(a, &s, &log), HLV_ERROR);

    /* the pool's cleanup frees the study data: never this stack block */
    re->extra = saved;
    EXPECT_NE(cap.text.find("[alert] "), std::string::npos) << cap.text;
    EXPECT_NE(cap.text.find("pcre_exec() failed: -8 on \"/images/cat.tiff\""
                            " using \"\\.gif$\""), std::string::npos) << cap.text;
}

} // namespace
