/*
 * Pulls in the Linux and C library headers, then fixes the integer types, text lengths, limits,
 * alignment helpers and signal choices the sources share. _GNU_SOURCE has to be defined ahead of
 * the first system header, because glibc decides there which extensions to declare.
 */
#ifndef HLV_CONFIG_H_INCLUDED_
#define HLV_CONFIG_H_INCLUDED_

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <sys/types.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <grp.h>
#include <dirent.h>
#include <glob.h>
#include <time.h>
#include <limits.h>
#include <sched.h>
#include <semaphore.h>
#include <dlfcn.h>
#include <crypt.h>

#include <type_traits>

#include <hlv_auto_config.h>

/* Pointer-wide integers, so one variable can hold a count, an offset or a pointer's bits. */
typedef intptr_t        hlv_int_t;
typedef uintptr_t       hlv_uint_t;
typedef intptr_t        hlv_flag_t;

/* Longest decimal text, sign included and NUL excluded: 11 characters here, 20 for 64 bits. A
   buffer that ends in NUL needs one more. */
#define HLV_INT32_LEN   (sizeof("-2147483648") - 1)
#define HLV_INT64_LEN   (sizeof("-9223372036854775808") - 1)
#define HLV_INT_T_LEN   HLV_INT64_LEN
#define HLV_MAX_INT_T_VALUE  9223372036854775807LL

#define HLV_MAX_UINT32_VALUE  (uint32_t) 0xffffffff
#define HLV_MAX_INT32_VALUE   (uint32_t) 0x7fffffff
#define HLV_MAX_OFF_T_VALUE   9223372036854775807LL
#define HLV_MAX_TIME_T_VALUE  9223372036854775807LL
#define HLV_MAX_SIZE_T_VALUE  9223372036854775807LL
#define HLV_OFF_T_LEN         HLV_INT64_LEN
#define HLV_TIME_T_LEN        HLV_INT64_LEN
#define HLV_SIZE_T_LEN        HLV_INT64_LEN

#define HLV_ALIGNMENT   sizeof(unsigned long)

/* Rounds up to a multiple of a, which must be a power of two: hlv_align(13, 8) is 20 & ~7, that is
   16. */
#define hlv_align(d, a)     (((d) + (a - 1)) & ~(a - 1))
#define hlv_align_ptr(p, a)                                                   \
    (u_char *) (((uintptr_t) (p) + ((uintptr_t) a - 1)) & ~((uintptr_t) a - 1))

#define hlv_abort       abort

#define HLV_INVALID_ARRAY_INDEX  0x80000000

#define HLV_LISTEN_BACKLOG  511

/* Two steps, so that the argument is expanded before ## joins it:
   hlv_signal_value(HLV_SHUTDOWN_SIGNAL) gives SIGQUIT, while the helper alone would paste the
   macro's name. */
#define hlv_signal_helper(n)     SIG##n
#define hlv_signal_value(n)      hlv_signal_helper(n)

#define HLV_SHUTDOWN_SIGNAL      QUIT
#define HLV_TERMINATE_SIGNAL     TERM
#define HLV_NOACCEPT_SIGNAL      WINCH
#define HLV_RECONFIGURE_SIGNAL   HUP
#define HLV_REOPEN_SIGNAL        USR1
#define HLV_CHANGEBIN_SIGNAL     USR2

#define hlv_cdecl
#define hlv_libc_cdecl

/* the program's functions are reached by separately built modules by name */
#define HLV_EXPORT  __attribute__((visibility("default")))

#endif /* HLV_CONFIG_H_INCLUDED_ */
