#include <hlv_config.h>
#include <hlv_core.h>
#include <halvo.h>


hlv_int_t      hlv_ncpu;
hlv_int_t      hlv_max_sockets;
hlv_uint_t     hlv_inherited_nonblocking;
struct rlimit  rlmt;


hlv_int_t
hlv_os_init(hlv_log_t *log)
{
    hlv_time_t  *tp;
    hlv_uint_t   n;
    long         size;

    if (hlv_os_specific_init(log) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_init_setproctitle(log) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_pagesize = (hlv_uint_t) getpagesize();
    hlv_cacheline_size = 64;

    for (n = hlv_pagesize, hlv_pagesize_shift = 0; n >>= 1;
         hlv_pagesize_shift++)
    {
        /* void */
    }

    if (hlv_ncpu == 0) {
        hlv_ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    }

    if (hlv_ncpu < 1) {
        hlv_ncpu = 1;
    }

    size = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    if (size > 0) {
        hlv_cacheline_size = (hlv_uint_t) size;
    }

    hlv_cpuinfo();

    if (getrlimit(RLIMIT_NOFILE, &rlmt) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "getrlimit(RLIMIT_NOFILE) failed");
        return HLV_ERROR;
    }

    hlv_max_sockets = (hlv_int_t) rlmt.rlim_cur;

    /* accepted sockets keep the listening socket's non-blocking mode */
    hlv_inherited_nonblocking = 1;

    tp = hlv_timeofday();
    srandom(((uint32_t) hlv_pid << 16) ^ (uint32_t) tp->sec
            ^ (uint32_t) tp->msec);

    return HLV_OK;
}


void
hlv_os_status(hlv_log_t *log)
{
    hlv_log_error(HLV_LOG_NOTICE, log, 0, HALVO_VER);

    hlv_log_error(HLV_LOG_NOTICE, log, 0, "built by " HLV_COMPILER);

    hlv_os_specific_status(log);

    hlv_log_error(HLV_LOG_NOTICE, log, 0,
                  "getrlimit(RLIMIT_NOFILE): %r:%r",
                  rlmt.rlim_cur, rlmt.rlim_max);
}


/*
 * The parent stays until the child sends its word through ready (a byte
 * once it is running, hlv_daemon_ready) or dies without it: the command
 * that started the server then exits 1, not 0 with nothing running. The
 * child's own message has already gone to standard error, still shared.
 */
hlv_int_t
hlv_daemon(hlv_log_t *log, hlv_fd_t *ready)
{
    int      fd, word[2];
    u_char   byte;
    ssize_t  n;

    if (pipe2(word, O_CLOEXEC) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "pipe2() failed");
        return HLV_ERROR;
    }

    switch (fork()) {
    case -1:
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "fork() failed");
        (void) close(word[0]);
        (void) close(word[1]);
        return HLV_ERROR;

    case 0:
        break;

    default:
        (void) close(word[1]);

        do {
            n = read(word[0], &byte, 1);
        } while (n == -1 && hlv_errno == HLV_EINTR);

        exit(n == 1 ? 0 : 1);
    }

    (void) close(word[0]);
    *ready = word[1];

    hlv_parent = hlv_pid;
    hlv_pid = hlv_getpid();

    if (setsid() == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "setsid() failed");
        return HLV_ERROR;
    }

    umask(0);

    fd = open("/dev/null", O_RDWR);
    if (fd == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno,
                      "open(\"/dev/null\") failed");
        return HLV_ERROR;
    }

    if (dup2(fd, STDIN_FILENO) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "dup2(STDIN) failed");
        return HLV_ERROR;
    }

    if (dup2(fd, STDOUT_FILENO) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "dup2(STDOUT) failed");
        return HLV_ERROR;
    }

    /* standard error is pointed at the error log later */

    if (fd > STDERR_FILENO) {
        if (close(fd) == -1) {
            hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "close() failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/* the daemon's word to its waiting parent: started */
void
hlv_daemon_ready(hlv_log_t *log, hlv_fd_t ready)
{
    u_char  byte;

    byte = '\n';

    if (write(ready, &byte, 1) != 1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "write() to the starting process failed");
    }

    if (close(ready) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "close() to the starting process failed");
    }
}
