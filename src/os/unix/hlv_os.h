#ifndef HLV_OS_H_INCLUDED_
#define HLV_OS_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_os.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* the kernel's names, cut to 49 characters */
#define HLV_LINUX_KERN_NAME_LEN  50

hlv_int_t hlv_os_init(hlv_log_t *log);
void hlv_os_status(hlv_log_t *log);
hlv_int_t hlv_os_specific_init(hlv_log_t *log);
hlv_uint_t hlv_os_max_files(hlv_log_t *log);
void hlv_os_specific_status(hlv_log_t *log);
hlv_int_t hlv_daemon(hlv_log_t *log, hlv_fd_t *ready);
void hlv_daemon_ready(hlv_log_t *log, hlv_fd_t ready);

void hlv_cpuinfo(void);
hlv_uint_t hlv_cpuid_cacheline_size(const u_char *vendor, uint32_t signature,
    hlv_uint_t size);

extern hlv_int_t      hlv_ncpu;
extern hlv_int_t      hlv_max_sockets;
extern hlv_uint_t     hlv_inherited_nonblocking;
extern struct rlimit  rlmt;

extern u_char  hlv_linux_kern_ostype[HLV_LINUX_KERN_NAME_LEN];
extern u_char  hlv_linux_kern_osrelease[HLV_LINUX_KERN_NAME_LEN];

HLV_C_END

#endif /* HLV_OS_H_INCLUDED_ */
