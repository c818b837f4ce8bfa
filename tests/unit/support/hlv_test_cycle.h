#ifndef HLV_TEST_CYCLE_H_INCLUDED_
#define HLV_TEST_CYCLE_H_INCLUDED_

/*
 * A cycle good enough for the parser: a pool, the static modules, the
 * containers the parser fills, a scratch prefix directory, and a log
 * whose lines are kept in memory (level and message, without the time,
 * pid and level heading).
 */

#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

/*
 * The command that builds a module apart, against the program's headers,
 * as the build wrote it (the source and -o follow); empty when missing.
 */
static inline std::string
hlv_test_module_cxx(const std::string &objs)
{
    std::ifstream  f(objs + "/hlv_module_cxx");
    std::string    line;

    std::getline(f, line);

    return line;
}


struct hlv_test_line {
    hlv_uint_t   level;
    std::string  text;
};

struct hlv_test_cycle {
    hlv_log_t                   log{};
    hlv_pool_t                 *pool = nullptr;
    hlv_pool_t                 *temp_pool = nullptr;
    hlv_cycle_t                 boot{};
    hlv_cycle_t                *cycle = nullptr;
    hlv_conf_t                  cf{};
    std::string                 dir;
    std::string                 prefix;
    std::string                 param;
    std::vector<hlv_test_line>  lines;
    hlv_uint_t                  saved_use_stderr;
    volatile hlv_cycle_t       *saved_cycle;

    static void
    writer(hlv_log_t *log, hlv_uint_t level, u_char *buf, size_t len)
    {
        auto        *self = static_cast<hlv_test_cycle *>(log->wdata);
        std::string  line((char *) buf, len);
        size_t       p = line.find("#0: ");

        if (p != std::string::npos) {
            line.erase(0, p + 4);
        }

        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }

        self->lines.push_back({level, line});
    }

    hlv_test_cycle()
    {
        static bool  once = [] {
            hlv_time_init();
            hlv_strerror_init();
            hlv_preinit_modules();
            return true;
        }();

        (void) once;

        hlv_pid = getpid();

        saved_use_stderr = hlv_use_stderr;
        hlv_use_stderr = 0;

        char  tmpl[] = "/tmp/hlv_test_conf_XXXXXX";
        dir = mkdtemp(tmpl);
        prefix = dir + "/";

        log.log_level = HLV_LOG_DEBUG_ALL;
        log.writer = writer;
        log.wdata = this;

        /* the new cycle of a load, made from a bootstrap one */
        boot.log = &log;
        boot.prefix.data = (u_char *) prefix.c_str();
        boot.prefix.len = prefix.size();
        boot.conf_prefix = boot.prefix;

        cycle = hlv_create_cycle(&boot);
        EXPECT_NE(cycle, nullptr);
        pool = cycle->pool;
        temp_pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &log);

        cf.args = hlv_array_create(pool, 10, sizeof(hlv_str_t));
        cf.temp_pool = temp_pool;
        cf.ctx = cycle->conf_ctx;
        cf.cycle = cycle;
        cf.pool = pool;
        cf.log = &log;
        cf.module_type = HLV_CORE_MODULE;
        cf.cmd_type = HLV_MAIN_CONF;

        saved_cycle = hlv_cycle;
        hlv_cycle = cycle;
    }

    ~hlv_test_cycle()
    {
        /* the pool's cleanups may still log through the current cycle */
        hlv_destroy_pool(temp_pool);
        hlv_destroy_pool(pool);
        hlv_cycle = saved_cycle;
        hlv_use_stderr = saved_use_stderr;
        std::string  cmd = "rm -rf '" + dir + "'";
        (void) !system(cmd.c_str());
    }

    /* a static module object joins this cycle as a loaded one would */
    hlv_int_t
    add(hlv_module_t *module, const char *name)
    {
        hlv_str_t  file = hlv_string("test");

        module->name = (char *) name;
        return hlv_add_module(&cf, &file, module, NULL);
    }

    std::string
    write(const std::string &name, const std::string &text)
    {
        std::string    path = prefix + name;
        std::ofstream  out(path, std::ios::binary);

        out << text;
        return path;
    }

    /* parses a file holding text; its name is kept for the messages */
    char *
    parse(const std::string &text, const std::string &name = "test.conf")
    {
        std::string  path = write(name, text);
        hlv_str_t    file;

        file.len = path.size();
        file.data = (u_char *) hlv_pnalloc(pool, path.size() + 1);
        memcpy(file.data, path.c_str(), path.size() + 1);

        return hlv_conf_parse(&cf, &file);
    }

    /* parses text as the -g option does */
    char *
    parse_param(const std::string &text)
    {
        param = text;
        cycle->conf_param.len = param.size();
        cycle->conf_param.data = (u_char *) param.data();

        return hlv_conf_param(&cf);
    }

    /* the position the parser appends to its messages */
    std::string
    at(hlv_uint_t line, const std::string &name = "test.conf") const
    {
        return " in " + prefix + name + ":" + std::to_string(line);
    }

    std::string
    last() const
    {
        return lines.empty() ? std::string() : lines.back().text;
    }
};

#endif /* HLV_TEST_CYCLE_H_INCLUDED_ */
