#include <hlv_config.h>
#include <hlv_core.h>


u_char  hlv_linux_kern_ostype[HLV_LINUX_KERN_NAME_LEN];
u_char  hlv_linux_kern_osrelease[HLV_LINUX_KERN_NAME_LEN];


hlv_int_t
hlv_os_specific_init(hlv_log_t *log)
{
    struct utsname  u;

    if (uname(&u) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno, "uname() failed");
        return HLV_ERROR;
    }

    (void) hlv_cpystrn(hlv_linux_kern_ostype, (u_char *) u.sysname,
                       sizeof(hlv_linux_kern_ostype));

    (void) hlv_cpystrn(hlv_linux_kern_osrelease, (u_char *) u.release,
                       sizeof(hlv_linux_kern_osrelease));

    hlv_os_io = hlv_linux_io;

    return HLV_OK;
}


void
hlv_os_specific_status(hlv_log_t *log)
{
    hlv_log_error(HLV_LOG_NOTICE, log, 0, "OS: %s %s",
                  hlv_linux_kern_ostype, hlv_linux_kern_osrelease);
}
