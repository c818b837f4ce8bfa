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


/*
 * The kernel's ceiling on one process's descriptors: no worker can hold
 * more connections than that, whatever its resource limit.
 */

hlv_uint_t
hlv_os_max_files(hlv_log_t *log)
{
    int         fd;
    ssize_t     n;
    hlv_int_t   max;
    u_char      buf[32];
    const char  *name = "/proc/sys/fs/nr_open";

    /* the kernel's built-in value, when /proc is not mounted */
    max = 1024 * 1024;

    fd = open(name, O_RDONLY);
    if (fd == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "open() \"%s\" failed", name);
        return max;
    }

    n = read(fd, buf, sizeof(buf));

    if (n == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "read() \"%s\" failed", name);

    } else {
        while (n && (buf[n - 1] == LF || buf[n - 1] == ' ')) {
            n--;
        }

        if (hlv_atoi(buf, n) > 0) {
            max = hlv_atoi(buf, n);
        }
    }

    if (close(fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "close() \"%s\" failed", name);
    }

    return (hlv_uint_t) max;
}
