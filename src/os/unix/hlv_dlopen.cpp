/*
 * Wraps dlerror() so that callers get a string even with no error pending.
 */
#include <hlv_config.h>
#include <hlv_core.h>


char *
hlv_dlerror(void)
{
    char  *err;

    err = (char *) dlerror();

    if (err == NULL) {
        return (char *) "";
    }

    return err;
}
