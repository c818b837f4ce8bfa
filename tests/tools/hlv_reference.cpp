/*
 * Prints what the program's own tables define, for the reference in docs/
 * to be checked against:
 *
 *     directive <TAB> module <TAB> name <TAB> contexts <TAB> arguments
 *     variable  <TAB> name <TAB> exact|prefix
 *
 * Directives come from every module's command table; contexts and
 * arguments are written as docs/directives.md writes them.  Variables are
 * those the HTTP modules add as an empty http block is read, caught just
 * before the block indexes them.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_http.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>


// One row of a lookup table: a bit of a command's type and the word printed when it is set.
typedef struct {
    hlv_uint_t   bit;
    const char  *name;
} hlv_reference_name_t;


// Row order is print order: a type with the main, server and location bits gives "http, server,
// location".
static const hlv_reference_name_t  hlv_reference_http_contexts[] = {
    { HLV_HTTP_MAIN_CONF, "http" },
    { HLV_HTTP_SRV_CONF, "server" },
    { HLV_HTTP_LOC_CONF, "location" },
    { HLV_HTTP_UPS_CONF, "upstream" },
    { HLV_HTTP_SIF_CONF, "server-if" },
    { HLV_HTTP_LIF_CONF, "location-if" },
    { HLV_HTTP_LMT_CONF, "limit_except" },
};


// Writes the contexts into buf. The module's type settles core, conf and event modules; for the
// others the bits are looked up in the table above, and buf stays empty when none matches.
static void
hlv_reference_contexts(const hlv_module_t *m, hlv_uint_t type, char *buf,
    size_t size)
{
    size_t  n;

    buf[0] = '\0';

    // The whole mask has to be set; a bare & would also accept a type that has just some of its
    // bits.
    if ((type & HLV_ANY_CONF) == HLV_ANY_CONF) {
        snprintf(buf, size, "any");
        return;
    }

    if (m->type == HLV_CORE_MODULE || m->type == HLV_CONF_MODULE) {
        snprintf(buf, size, "main");
        return;
    }

    if (m->type == HLV_EVENT_MODULE) {
        snprintf(buf, size, "events");
        return;
    }

    n = 0;

    for (const auto &c : hlv_reference_http_contexts) {
        if (type & c.bit) {
            // n is both the write position and the test for a leading comma. All seven names
            // joined take 70 characters, within the caller's 128; n must stay below size, or size
            // - n wraps.
            n += snprintf(buf + n, size - n, "%s%s", n ? ", " : "", c.name);
        }
    }
}


/* "none", "1", "1, 2", "1 to 4", "flag", "1 or more", "any", then " block" */
static void
hlv_reference_arguments(hlv_uint_t type, char *buf, size_t size)
{
    size_t      n;
    hlv_uint_t  i, lo, hi, count;

    n = 0;

    if (type & HLV_CONF_FLAG) {
        n = snprintf(buf, size, "flag");

    } else if (type & HLV_CONF_ANY) {
        n = snprintf(buf, size, "any");

    } else if (type & HLV_CONF_1MORE) {
        n = snprintf(buf, size, "1 or more");

    } else if (type & HLV_CONF_2MORE) {
        n = snprintf(buf, size, "2 or more");

    } else {
        // Without one of the flags above, bit i of the type means that i arguments are accepted.
        // lo starts at the top and hi at zero so that the first bit found replaces both.
        count = 0;
        lo = HLV_CONF_MAX_ARGS;
        hi = 0;

        for (i = 0; i < HLV_CONF_MAX_ARGS; i++) {
            if (type & (1u << i)) {
                count++;
                lo = hlv_min(lo, i);
                hi = hlv_max(hi, i);
            }
        }

        if (count == 0 || (count == 1 && lo == 0)) {
            n = snprintf(buf, size, "none");

        } else if (count > 2 && hi - lo + 1 == count) {
            // Three or more counts without a gap: bits 1 to 4 give lo 1, hi 4 and count 4, and 4 -
            // 1 + 1 is 4.
            n = snprintf(buf, size, "%u to %u", (unsigned) lo, (unsigned) hi);

        } else {
            // Two counts, a single one or a set with gaps are listed: bits 1, 3 and 4 span 4
            // values but count 3, so "1, 3, 4".
            for (i = 0; i < HLV_CONF_MAX_ARGS; i++) {
                if (type & (1u << i)) {
                    n += snprintf(buf + n, size - n, "%s%u", n ? ", " : "",
                                  (unsigned) i);
                }
            }
        }
    }

    // Appended to whatever was written, so a block without arguments reads "none block".
    if (type & HLV_CONF_BLOCK) {
        snprintf(buf + n, size - n, " block");
    }
}


static void
hlv_reference_directives(void)
{
    char                 contexts[128], arguments[64];
    hlv_uint_t           i;
    const hlv_command_t *cmd;

    for (i = 0; hlv_modules[i]; i++) {
        // A module may have no command table; a table ends at the entry with an empty name.
        for (cmd = hlv_modules[i]->commands; cmd && cmd->name.len; cmd++) {
            hlv_reference_contexts(hlv_modules[i], cmd->type, contexts,
                                   sizeof(contexts));
            hlv_reference_arguments(cmd->type, arguments, sizeof(arguments));

            printf("directive\t%s\t%.*s\t%s\t%s\n", hlv_module_names[i],
                   (int) cmd->name.len, cmd->name.data, contexts, arguments);
        }
    }
}


/* the variables as the http block has them before it indexes them */

extern "C" hlv_int_t __real_hlv_http_variables_init_vars(hlv_conf_t *cf);
// These names follow the linker's --wrap option: calls to the function from other objects arrive
// at __wrap_, and __real_ reaches the function itself.
extern "C" hlv_int_t __wrap_hlv_http_variables_init_vars(hlv_conf_t *cf);

// Set by the wrapper and read after the parse, as proof that the wrapper ran and found variables.
static hlv_uint_t  hlv_reference_variables_n;


hlv_int_t
__wrap_hlv_http_variables_init_vars(hlv_conf_t *cf)
{
    hlv_uint_t                  i;
    hlv_hash_key_t             *key;
    hlv_http_variable_t        *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_conf_get_module_main_conf<hlv_http_core_main_conf_t>(
               cf, hlv_http_core_module);

    key = hlv_array_elts<hlv_hash_key_t>(&cmcf->variables_keys->keys);
    for (i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        printf("variable\t%.*s\texact\n", (int) key[i].key.len,
               key[i].key.data);
    }

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->prefix_variables);
    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        printf("variable\t%.*s\tprefix\n", (int) v[i].name.len,
               v[i].name.data);
    }

    hlv_reference_variables_n = cmcf->variables_keys->keys.nelts
                                + cmcf->prefix_variables.nelts;

    return __real_hlv_http_variables_init_vars(cf);
}


// Log text goes to stderr, so it never mixes with the reference lines on stdout.
static void
hlv_reference_log_writer(hlv_log_t *log, hlv_uint_t level, u_char *buf,
    size_t len)
{
    (void) log;
    (void) level;

    (void) !write(STDERR_FILENO, buf, len);
}


// Parses a throwaway configuration; the variables are printed by the wrapper during that parse.
// Returns the process's exit status.
static int
hlv_reference_variables(void)
{
    int           fd;
    char         *rv;
    // An array, since mkdtemp() writes the final name over the X's.
    char          dir[] = "/tmp/hlv_reference_XXXXXX";
    char          path[sizeof(dir) + 16];
    hlv_str_t     file;
    hlv_log_t     log{};
    hlv_conf_t    cf{};
    hlv_cycle_t   boot{}, *cycle;
    static char   text[] = "http { }\n";

    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    snprintf(path, sizeof(path), "%s/empty.conf", dir);

    fd = open(path, O_WRONLY|O_CREAT|O_TRUNC, 0600);
    if (fd == -1 || write(fd, text, sizeof(text) - 1) != sizeof(text) - 1) {
        perror(path);
        return 1;
    }
    close(fd);

    log.log_level = HLV_LOG_WARN;
    log.writer = hlv_reference_log_writer;

    boot.log = &log;
    boot.prefix.data = (u_char *) dir;
    boot.prefix.len = strlen(dir);
    boot.conf_prefix = boot.prefix;

    cycle = hlv_create_cycle(&boot);
    if (cycle == NULL) {
        return 1;
    }

    hlv_cycle = cycle;

    cf.args = hlv_array_create(cycle->pool, 10, sizeof(hlv_str_t));
    cf.temp_pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &log);
    cf.ctx = cycle->conf_ctx;
    cf.cycle = cycle;
    cf.pool = cycle->pool;
    cf.log = &log;
    // The parse starts at the top level of a configuration file, where "http" stands.
    cf.module_type = HLV_CORE_MODULE;
    cf.cmd_type = HLV_MAIN_CONF;

    file.data = (u_char *) path;
    file.len = strlen(path);

    rv = hlv_conf_parse(&cf, &file);

    // Removed before the result is looked at, so a failed parse cleans up too.
    unlink(path);
    rmdir(dir);

    // A parse that succeeds without the wrapper finding a variable is also a failure; otherwise an
    // incomplete list would pass for a whole one.
    if (rv != HLV_CONF_OK || hlv_reference_variables_n == 0) {
        fprintf(stderr, "hlv_reference: the http block was not read\n");
        return 1;
    }

    return 0;
}


int
main(void)
{
    hlv_time_init();
    hlv_strerror_init();
    hlv_pid = getpid();
    hlv_use_stderr = 0;

    if (hlv_preinit_modules() != HLV_OK) {
        return 1;
    }

    // This needs just the static tables, so it runs before any cycle exists. Its lines are already
    // out if the variables fail, so the exit status tells whether the output is complete.
    hlv_reference_directives();

    return hlv_reference_variables();
}
