#include <hlv_config.h>
#include <hlv_core.h>
#include <halvo.h>

#include <openssl/crypto.h>


static hlv_int_t hlv_get_options(int argc, char *const *argv);
static void hlv_show_version_info(void);


hlv_uint_t   hlv_show_help;
hlv_uint_t   hlv_show_version;
hlv_uint_t   hlv_show_configure;

u_char      *hlv_prefix;
u_char      *hlv_error_log;
u_char      *hlv_conf_file;
u_char      *hlv_conf_params;
char        *hlv_signal;


int
main(int argc, char *const *argv)
{
    if (hlv_strerror_init() != HLV_OK) {
        return 1;
    }

    if (hlv_get_options(argc, argv) != HLV_OK) {
        return 1;
    }

    if (hlv_show_version) {
        hlv_show_version_info();

        if (!hlv_test_config) {
            return 0;
        }
    }

    hlv_time_init();

    hlv_pid = hlv_getpid();
    hlv_parent = hlv_getppid();

    if (hlv_log_init(hlv_prefix, hlv_error_log) == NULL) {
        return 1;
    }

    if (hlv_test_config) {
        hlv_log.log_level = HLV_LOG_INFO;
    }

    /* the configuration is read from here on once the cycle exists */

    hlv_log_error(HLV_LOG_EMERG, &hlv_log, 0,
                  "configuration loading is not available in this build");

    return 1;
}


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


static hlv_int_t
hlv_get_options(int argc, char *const *argv)
{
    u_char     *p;
    hlv_int_t   i;

    for (i = 1; i < argc; i++) {

        p = (u_char *) argv[i];

        if (*p++ != '-') {
            hlv_log_stderr(0, "invalid option: \"%s\"", argv[i]);
            return HLV_ERROR;
        }

        while (*p) {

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
                if (*p) {
                    hlv_prefix = p;
                    goto next;
                }

                if (argv[++i]) {
                    hlv_prefix = (u_char *) argv[i];
                    goto next;
                }

                hlv_log_stderr(0, "option \"-p\" requires directory name");
                return HLV_ERROR;

            case 'e':
                if (*p) {
                    hlv_error_log = p;

                } else if (argv[++i]) {
                    hlv_error_log = (u_char *) argv[i];

                } else {
                    hlv_log_stderr(0, "option \"-e\" requires file name");
                    return HLV_ERROR;
                }

                if (hlv_strcmp(hlv_error_log, "stderr") == 0) {
                    hlv_error_log = (u_char *) "";
                }

                goto next;

            case 'c':
                if (*p) {
                    hlv_conf_file = p;
                    goto next;
                }

                if (argv[++i]) {
                    hlv_conf_file = (u_char *) argv[i];
                    goto next;
                }

                hlv_log_stderr(0, "option \"-c\" requires file name");
                return HLV_ERROR;

            case 'g':
                if (*p) {
                    hlv_conf_params = p;
                    goto next;
                }

                if (argv[++i]) {
                    hlv_conf_params = (u_char *) argv[i];
                    goto next;
                }

                hlv_log_stderr(0, "option \"-g\" requires parameter");
                return HLV_ERROR;

            case 's':
                if (*p) {
                    hlv_signal = (char *) p;

                } else if (argv[++i]) {
                    hlv_signal = argv[i];

                } else {
                    hlv_log_stderr(0, "option \"-s\" requires parameter");
                    return HLV_ERROR;
                }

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
