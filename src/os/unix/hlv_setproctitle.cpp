#include <hlv_config.h>
#include <hlv_core.h>


extern char  **environ;

char         **hlv_os_argv;
char          *hlv_os_argv_last;


hlv_int_t
hlv_init_setproctitle(hlv_log_t *log)
{
    u_char      *p;
    size_t       size;
    hlv_uint_t   i;

    size = 0;

    for (i = 0; environ[i]; i++) {
        size += hlv_strlen(environ[i]) + 1;
    }

    if (size) {
        p = (u_char *) hlv_alloc(size, log);
        if (p == NULL) {
            return HLV_ERROR;
        }

    } else {
        p = NULL;
    }

    hlv_os_argv_last = hlv_os_argv[0];

    for (i = 0; hlv_os_argv[i]; i++) {
        if (hlv_os_argv_last == hlv_os_argv[i]) {
            hlv_os_argv_last = hlv_os_argv[i] + hlv_strlen(hlv_os_argv[i]) + 1;
        }
    }

    for (i = 0; environ[i]; i++) {
        if (hlv_os_argv_last == environ[i]) {

            size = hlv_strlen(environ[i]) + 1;
            hlv_os_argv_last = environ[i] + size;

            (void) hlv_cpystrn(p, (u_char *) environ[i], size);
            environ[i] = (char *) p;
            p += size;
        }
    }

    hlv_os_argv_last--;

    return HLV_OK;
}


void
hlv_setproctitle(char *title)
{
    u_char  *p;

    hlv_os_argv[1] = NULL;

    p = hlv_cpystrn((u_char *) hlv_os_argv[0], (u_char *) "halvo: ",
                    hlv_os_argv_last - hlv_os_argv[0]);

    p = hlv_cpystrn(p, (u_char *) title, hlv_os_argv_last - (char *) p);

    if (hlv_os_argv_last - (char *) p) {
        hlv_memset(p, '\0', hlv_os_argv_last - (char *) p);
    }
}
