/*
 * Turns the command line into a running server, a configuration test, or a signal sent to a
 * running master. Options are first parsed into the globals below, then hlv_process_options()
 * copies them into a bootstrap cycle, because that step needs a pool and a log. The bootstrap
 * cycle also receives the sockets named in the environment, and hlv_init_cycle() builds the real
 * cycle from it. Only after the test and signal exits does main() take on lasting state: signal
 * handlers, daemon mode, the pid file and the process loop.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <halvo.h>

#include <hlv_event.h>


static hlv_int_t hlv_add_inherited_sockets(hlv_cycle_t *cycle);
static hlv_int_t hlv_get_options(int argc, char *const *argv);
static u_char *hlv_option_value(u_char *p, char *const *argv, hlv_int_t *i);
static hlv_int_t hlv_process_options(hlv_cycle_t *cycle);
static hlv_int_t hlv_save_argv(hlv_cycle_t *cycle, int argc,
    char *const *argv);
static void hlv_show_version_info(void);


// The help and configure texts are printed only from hlv_show_version_info(), so their options set
// hlv_show_version as well.
hlv_uint_t   hlv_show_help;
hlv_uint_t   hlv_show_version;
hlv_uint_t   hlv_show_configure;

// NULL means that the option was not given and the built-in default applies. Values taken from the
// command line point straight into argv and are not copied here.
u_char      *hlv_prefix;
u_char      *hlv_error_log;
u_char      *hlv_conf_file;
u_char      *hlv_conf_params;
// Any value but NULL makes main() pass it to hlv_signal_process() and exit with that result.
char        *hlv_signal;


int
main(int argc, char *const *argv)
{
    hlv_fd_t          ready;
    hlv_buf_t        *b;
    hlv_log_t        *log;
    hlv_uint_t        i;
    hlv_cycle_t      *cycle, init_cycle;
    hlv_conf_dump_t  *cd;
    hlv_core_conf_t  *ccf;

    if (hlv_strerror_init() != HLV_OK) {
        return 1;
    }

    // No log exists yet, so the parser reports a bad option with hlv_log_stderr().
    if (hlv_get_options(argc, argv) != HLV_OK) {
        return 1;
    }

    if (hlv_show_version) {
        hlv_show_version_info();

        // A version request ends the run unless a test was asked for too: "-vt" prints the version
        // and then goes on to test the configuration.
        if (!hlv_test_config) {
            return 0;
        }
    }

    hlv_max_sockets = -1;

    hlv_time_init();

    hlv_regex_init();

    hlv_pid = hlv_getpid();
    hlv_parent = hlv_getppid();

    // The configuration has not been read at this point, so this log can rest only on the command
    // line values.
    log = hlv_log_init(hlv_prefix, hlv_error_log);
    if (log == NULL) {
        return 1;
    }

    if (hlv_ssl_init(log) != HLV_OK) {
        return 1;
    }

    /*
     * the bootstrap cycle carries the log for the signal handlers and
     * the paths for the first configuration
     */

    hlv_memzero(&init_cycle, sizeof(hlv_cycle_t));
    init_cycle.log = log;
    // init_cycle is a local of main(), so the global may point to it only while main() runs. It is
    // switched to the real cycle once the test and signal exits are passed.
    hlv_cycle = &init_cycle;

    init_cycle.pool = hlv_create_pool(1024, log);
    if (init_cycle.pool == NULL) {
        return 1;
    }

    if (hlv_save_argv(&init_cycle, argc, argv) != HLV_OK) {
        return 1;
    }

    if (hlv_process_options(&init_cycle) != HLV_OK) {
        return 1;
    }

    if (hlv_os_init(log) != HLV_OK) {
        return 1;
    }

    /* the table is aligned to the cache line found by hlv_os_init() */

    if (hlv_crc32_table_init() != HLV_OK) {
        return 1;
    }

    /* the size classes follow the page size found by hlv_os_init() */

    hlv_slab_sizes_init();

    // Must come before hlv_init_cycle(), which gets the listening array as part of init_cycle.
    if (hlv_add_inherited_sockets(&init_cycle) != HLV_OK) {
        return 1;
    }

    if (hlv_preinit_modules() != HLV_OK) {
        return 1;
    }

    cycle = hlv_init_cycle(&init_cycle);
    if (cycle == NULL) {
        if (hlv_test_config) {
            hlv_log_stderr(0, "configuration file %s test failed",
                           init_cycle.conf_file.data);
        }

        return 1;
    }

    // A test stops here, before any signal handler, daemon or pid file is set up, so it leaves a
    // running server's pid file alone. Quiet mode drops the success message but not the failure
    // message above.
    if (hlv_test_config) {
        if (!hlv_quiet_mode) {
            hlv_log_stderr(0, "configuration file %s test is successful",
                           cycle->conf_file.data);
        }

        // The dump goes to stdout while the test result goes to stderr, so the dump can be
        // redirected on its own.
        if (hlv_dump_config) {
            cd = hlv_array_elts<hlv_conf_dump_t>(&cycle->config_dump);

            for (i = 0; i < cycle->config_dump.nelts; i++) {

                hlv_write_stdout("# configuration file ");
                (void) hlv_write_fd(hlv_stdout, cd[i].name.data,
                                    cd[i].name.len);
                hlv_write_stdout(":" HLV_LINEFEED);

                b = cd[i].buffer;

                (void) hlv_write_fd(hlv_stdout, b->pos, b->last - b->pos);
                hlv_write_stdout(HLV_LINEFEED);
            }
        }

        return 0;
    }

    // The configuration has been loaded by now, so the signalling code works with the same
    // settings that the server would use.
    if (hlv_signal) {
        return hlv_signal_process(cycle, hlv_signal);
    }

    hlv_os_status(cycle->log);

    hlv_cycle = cycle;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    // Only the single-process value is replaced; a mode set earlier to something else is kept.
    if (ccf->master && hlv_process == HLV_PROCESS_SINGLE) {
        hlv_process = HLV_PROCESS_MASTER;
    }

    if (hlv_init_signals(cycle->log) != HLV_OK) {
        return 1;
    }

    /* the parent of a daemon waits for its word: running, or not */
    ready = HLV_INVALID_FILE;

    // A process that took its sockets from the environment does not daemonize again; it is only
    // marked as daemonized below.
    if (!hlv_inherited && ccf->daemon) {
        if (hlv_daemon(cycle->log, &ready) != HLV_OK) {
            return 1;
        }

        hlv_daemonized = 1;
    }

    if (hlv_inherited) {
        hlv_daemonized = 1;
    }

    // Comes after hlv_daemon(), since from there on the work goes on in another process, with
    // another pid.
    if (hlv_create_pidfile(&ccf->pid, cycle->log) != HLV_OK) {
        return 1;
    }

    if (hlv_log_redirect_stderr(cycle) != HLV_OK) {
        return 1;
    }

    // The bootstrap log file is no longer needed once the cycle has its own log, but stderr must
    // stay open. A failed close is reported to the cycle's log, as the old one is the file being
    // closed.
    if (log->file->fd != hlv_stderr) {
        if (hlv_close_file(log->file->fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          hlv_close_file_n " built-in log failed");
        }
    }

    hlv_use_stderr = 0;

    // The waiting parent hears of success only now, after the pid file and the log redirection. A
    // failure in either step returns before this call.
    if (ready != HLV_INVALID_FILE) {
        hlv_daemon_ready(cycle->log, ready);
    }

    if (hlv_process == HLV_PROCESS_MASTER) {
        hlv_master_process_cycle(cycle);

    } else {
        hlv_single_process_cycle(cycle);
    }

    // Reached only if one of the process loops returns, which then counts as a failed run.
    return 1;
}


// Reads a list of descriptors in which each number is ended by ':' or ';'. With "6;7;" both 6 and
// 7 are added; with "6;7" only 6 is, because 7 has no separator after it and is logged as ignored.
// Throughout the scan, v marks the start of the current number and p the character being looked
// at.
static hlv_int_t
hlv_add_inherited_sockets(hlv_cycle_t *cycle)
{
    u_char           *p, *v, *inherited;
    hlv_int_t         s;
    hlv_listening_t  *ls;

    inherited = (u_char *) getenv(HALVO_VAR);

    // Without the variable this is an ordinary start, and hlv_inherited is left unset so that
    // main() may daemonize.
    if (inherited == NULL) {
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0,
                  "using inherited sockets from \"%s\"", inherited);

    if (hlv_array_init(&cycle->listening, cycle->pool, 10,
                       sizeof(hlv_listening_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    for (p = inherited, v = p; *p; p++) {
        if (*p == ':' || *p == ';') {
            s = hlv_atoi(v, p - v);

            /* a descriptor is an int: a larger number would be cut */

            if (s == HLV_ERROR || s > INT_MAX) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                              "invalid socket number \"%s\" in " HALVO_VAR
                              " environment variable, ignoring the rest"
                              " of the variable", v);
                // Stops the scan without failing the start: the sockets accepted before the bad
                // number are kept.
                break;
            }

            v = p + 1;

            // The pointer is good only until the next push, which may move the whole array. The
            // slot comes back uncleared, hence the hlv_memzero() below.
            ls = hlv_array_push_type<hlv_listening_t>(&cycle->listening);
            if (ls == NULL) {
                return HLV_ERROR;
            }

            hlv_memzero(ls, sizeof(hlv_listening_t));

            ls->fd = (hlv_socket_t) s;
            ls->inherited = 1;
        }
    }

    // Text is left over after the last separator, or the scan stopped at a bad number.
    if (v != p) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                      "invalid socket number \"%s\" in " HALVO_VAR
                      " environment variable, ignoring", v);
    }

    // Set whenever the variable exists, even if no number in it was usable.
    hlv_inherited = 1;

    return hlv_set_inherited_sockets(cycle);
}


// Everything goes to stderr. The version line is printed on each call, while the help and
// configure parts depend on their own flags, so "-hV" prints all three.
static void
hlv_show_version_info(void)
{
    hlv_write_stderr("halvo version: " HALVO_VER HLV_LINEFEED);

    if (hlv_show_help) {
        hlv_write_stderr(
            "Usage: halvo [-?hvVtTq] [-s signal] [-p prefix]" HLV_LINEFEED
            "             [-e filename] [-c filename] [-g directives]"
                          HLV_LINEFEED HLV_LINEFEED
            "Options:" HLV_LINEFEED
            "  -?,-h         : this help" HLV_LINEFEED
            "  -v            : show version and exit" HLV_LINEFEED
            "  -V            : show version and configure options then exit"
                               HLV_LINEFEED
            "  -t            : test configuration and exit" HLV_LINEFEED
            "  -T            : test configuration, dump it and exit"
                               HLV_LINEFEED
            "  -q            : suppress non-error messages "
                               "during configuration testing" HLV_LINEFEED
            "  -s signal     : send signal to a master process: "
                               "stop, quit, reopen, reload" HLV_LINEFEED
            "  -p prefix     : set prefix path (default: " HLV_PREFIX ")"
                               HLV_LINEFEED
            "  -e filename   : set error log file (default: "
                               HLV_ERROR_LOG_PATH ")" HLV_LINEFEED
            "  -c filename   : set configuration file (default: "
                               HLV_CONF_PATH ")" HLV_LINEFEED
            "  -g directives : set global directives out of configuration "
                               "file" HLV_LINEFEED HLV_LINEFEED
        );
    }

    if (hlv_show_configure) {

        hlv_write_stderr("built by " HLV_COMPILER " " HLV_LINEFEED);

        // Compares the library loaded at run time with the one seen by the build. They can differ
        // when a shared library was replaced after the build, and then both versions are shown.
        if (hlv_strcmp(OpenSSL_version(OPENSSL_VERSION), HLV_SSL_BUILD_TEXT)
            == 0)
        {
            hlv_write_stderr("built with " HLV_SSL_BUILD_TEXT HLV_LINEFEED);

        } else {
            hlv_write_stderr("built with " HLV_SSL_BUILD_TEXT
                             " (running with ");
            hlv_write_stderr((char *) OpenSSL_version(OPENSSL_VERSION));
            hlv_write_stderr(")" HLV_LINEFEED);
        }

        hlv_write_stderr("TLS SNI support enabled" HLV_LINEFEED);

        hlv_write_stderr("configure arguments: " HLV_CONFIGURE HLV_LINEFEED);
    }
}


// Flags may be joined in one argument, and a value may follow its letter directly or be the next
// argument. In "-tc my.conf" the 't' is handled first, then 'c' finds its argument used up and
// takes "my.conf". When an option is repeated, the last value wins. A lone "-" has no letters and
// is accepted without effect.
static hlv_int_t
hlv_get_options(int argc, char *const *argv)
{
    u_char     *p;
    hlv_int_t   i;

    for (i = 1; i < argc; i++) {

        p = (u_char *) argv[i];

        // The step past the dash happens even when the test fails, so the message prints argv[i]
        // and not p. An empty argument is rejected here too, as its first character is the
        // terminating zero.
        if (*p++ != '-') {
            hlv_log_stderr(0, "invalid option: \"%s\"", argv[i]);
            return HLV_ERROR;
        }

        while (*p) {

            // p moves past the letter before the case runs, so hlv_option_value() gets it at the
            // start of a possible value, and the default case must look back one character.
            switch (*p++) {

            case '?':
            case 'h':
                hlv_show_version = 1;
                hlv_show_help = 1;
                break;

            case 'v':
                hlv_show_version = 1;
                break;

            case 'V':
                hlv_show_version = 1;
                hlv_show_configure = 1;
                break;

            case 't':
                hlv_test_config = 1;
                break;

            case 'T':
                hlv_test_config = 1;
                hlv_dump_config = 1;
                break;

            case 'q':
                hlv_quiet_mode = 1;
                break;

            case 'p':
                hlv_prefix = hlv_option_value(p, argv, &i);
                if (hlv_prefix == NULL) {
                    hlv_log_stderr(0, "option \"-p\" requires directory name");
                    return HLV_ERROR;
                }

                // The rest of the argument was the value, so both the switch and the inner loop
                // have to be left; a break would go on to parse the value as option letters.
                goto next;

            case 'e':
                hlv_error_log = hlv_option_value(p, argv, &i);
                if (hlv_error_log == NULL) {
                    hlv_log_stderr(0, "option \"-e\" requires file name");
                    return HLV_ERROR;
                }

                if (hlv_strcmp(hlv_error_log, "stderr") == 0) {
                    hlv_error_log = (u_char *) "";
                }

                goto next;

            case 'c':
                hlv_conf_file = hlv_option_value(p, argv, &i);
                if (hlv_conf_file == NULL) {
                    hlv_log_stderr(0, "option \"-c\" requires file name");
                    return HLV_ERROR;
                }

                goto next;

            case 'g':
                hlv_conf_params = hlv_option_value(p, argv, &i);
                if (hlv_conf_params == NULL) {
                    hlv_log_stderr(0, "option \"-g\" requires parameter");
                    return HLV_ERROR;
                }

                goto next;

            case 's':
                hlv_signal = (char *) hlv_option_value(p, argv, &i);
                if (hlv_signal == NULL) {
                    hlv_log_stderr(0, "option \"-s\" requires parameter");
                    return HLV_ERROR;
                }

                // Only these four names are accepted, so a mistyped one is refused before any
                // configuration is read.
                if (hlv_strcmp(hlv_signal, "stop") == 0
                    || hlv_strcmp(hlv_signal, "quit") == 0
                    || hlv_strcmp(hlv_signal, "reopen") == 0
                    || hlv_strcmp(hlv_signal, "reload") == 0)
                {
                    hlv_process = HLV_PROCESS_SIGNALLER;
                    goto next;
                }

                hlv_log_stderr(0, "invalid option: \"-s %s\"", hlv_signal);
                return HLV_ERROR;

            default:
                hlv_log_stderr(0, "invalid option: \"%c\"", *(p - 1));
                return HLV_ERROR;
            }
        }

    next:

        continue;
    }

    return HLV_OK;
}


/* an option's value: the rest of its argument, else the next argument */

static u_char *
hlv_option_value(u_char *p, char *const *argv, hlv_int_t *i)
{
    // For "-p/opt" p points at "/opt" and the index stays. For "-p" followed by "/opt" p is at the
    // terminating zero, so the index moves on, and the loop in hlv_get_options() then skips the
    // value.
    if (*p) {
        return p;
    }

    // The C and C++ standards make argv[argc] NULL, so an option that lacks its value at the end
    // of the line leads to the NULL return and does not read past the array.
    if (argv[++*i]) {
        return (u_char *) argv[*i];
    }

    return NULL;
}


// Fills the paths of the cycle from the globals or the built-in defaults. Strings that need no
// change are not copied, so the cycle then points into argv.
static hlv_int_t
hlv_process_options(hlv_cycle_t *cycle)
{
    u_char  *p;
    size_t   len;

    if (hlv_prefix) {
        len = hlv_strlen(hlv_prefix);
        p = hlv_prefix;

        // Later code joins names directly to the prefix, so it has to end in a separator. "/opt/h"
        // has length 6 and becomes the 7 bytes "/opt/h/". No terminating zero is added, so this
        // copy must be used with its length.
        if (len && !hlv_path_separator(p[len - 1])) {
            p = hlv_pnalloc_type<u_char>(cycle->pool, len + 1);
            if (p == NULL) {
                return HLV_ERROR;
            }

            hlv_memcpy(p, hlv_prefix, len);
            p[len++] = '/';
        }

        cycle->conf_prefix.len = len;
        cycle->conf_prefix.data = p;
        cycle->prefix.len = len;
        cycle->prefix.data = p;

    } else {
        hlv_str_set(&cycle->conf_prefix, HLV_PREFIX);
        hlv_str_set(&cycle->prefix, HLV_PREFIX);
    }

    if (hlv_conf_file) {
        cycle->conf_file.len = hlv_strlen(hlv_conf_file);
        cycle->conf_file.data = hlv_conf_file;

    } else {
        hlv_str_set(&cycle->conf_file, HLV_CONF_PATH);
    }

    if (hlv_conf_full_name(cycle, &cycle->conf_file, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    // Searches backwards for the last separator and makes the directory of the configuration file
    // the conf_prefix: "/opt/h/conf/a.conf" gives "/opt/h/conf/". The length cuts the string,
    // which shares the memory of conf_file. The first character is not examined, so "/a.conf"
    // leaves conf_prefix as set above.
    for (p = cycle->conf_file.data + cycle->conf_file.len - 1;
         p > cycle->conf_file.data;
         p--)
    {
        if (hlv_path_separator(*p)) {
            cycle->conf_prefix.len = p - cycle->conf_file.data + 1;
            cycle->conf_prefix.data = cycle->conf_file.data;
            break;
        }
    }

    if (hlv_error_log) {
        cycle->error_log.len = hlv_strlen(hlv_error_log);
        cycle->error_log.data = hlv_error_log;

    } else {
        hlv_str_set(&cycle->error_log, HLV_ERROR_LOG_PATH);
    }

    if (hlv_conf_params) {
        cycle->conf_param.len = hlv_strlen(hlv_conf_params);
        cycle->conf_param.data = hlv_conf_params;
    }

    // A test also shows informational messages, before any level set in the configuration is
    // known.
    if (hlv_test_config) {
        cycle->log->log_level = HLV_LOG_INFO;
    }

    return HLV_OK;
}


// Keeps the original pointer in hlv_os_argv and makes separate copies in hlv_argv, which do not
// change if the original argument area is written to. Copies made before a failed allocation are
// not released, since main() exits then.
static hlv_int_t
hlv_save_argv(hlv_cycle_t *cycle, int argc, char *const *argv)
{
    size_t     len;
    hlv_int_t  i;

    hlv_os_argv = (char **) argv;
    hlv_argc = argc;

    // One more slot than argc, for the closing NULL.
    hlv_argv = (char **) hlv_alloc((argc + 1) * sizeof(char *), cycle->log);
    if (hlv_argv == NULL) {
        return HLV_ERROR;
    }

    for (i = 0; i < argc; i++) {
        len = hlv_strlen(argv[i]) + 1;

        hlv_argv[i] = (char *) hlv_alloc(len, cycle->log);
        if (hlv_argv[i] == NULL) {
            return HLV_ERROR;
        }

        (void) hlv_cpystrn((u_char *) hlv_argv[i], (u_char *) argv[i], len);
    }

    // The loop has left i equal to argc, the extra slot.
    hlv_argv[i] = NULL;

    hlv_os_environ = environ;

    return HLV_OK;
}
