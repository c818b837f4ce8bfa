/*
 * Maps the program's own names onto the POSIX error codes and errno, and declares the lookup of
 * their texts. The names are plain aliases, so they compare directly with what system calls
 * report.
 */
#ifndef HLV_ERRNO_H_INCLUDED_
#define HLV_ERRNO_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_errno.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef int               hlv_err_t;

#define HLV_EPERM         EPERM
#define HLV_ENOENT        ENOENT
/* Same value as HLV_ENOENT, just as HLV_EEXIST_FILE equals HLV_EEXIST; such a pair can't serve as
   separate case labels in one switch. */
#define HLV_ENOPATH       ENOENT
#define HLV_ESRCH         ESRCH
#define HLV_EINTR         EINTR
#define HLV_ECHILD        ECHILD
#define HLV_ENOMEM        ENOMEM
#define HLV_EACCES        EACCES
#define HLV_EBUSY         EBUSY
#define HLV_EEXIST        EEXIST
#define HLV_EEXIST_FILE   EEXIST
#define HLV_EXDEV         EXDEV
#define HLV_ENOTDIR       ENOTDIR
#define HLV_EISDIR        EISDIR
#define HLV_EINVAL        EINVAL
#define HLV_ENFILE        ENFILE
#define HLV_EMFILE        EMFILE
#define HLV_ENOSPC        ENOSPC
#define HLV_EPIPE         EPIPE
#define HLV_EINPROGRESS   EINPROGRESS
#define HLV_ENOPROTOOPT   ENOPROTOOPT
#define HLV_EOPNOTSUPP    EOPNOTSUPP
#define HLV_EADDRINUSE    EADDRINUSE
#define HLV_ECONNABORTED  ECONNABORTED
#define HLV_ECONNRESET    ECONNRESET
#define HLV_ENOTCONN      ENOTCONN
#define HLV_ETIMEDOUT     ETIMEDOUT
#define HLV_ECONNREFUSED  ECONNREFUSED
#define HLV_ENAMETOOLONG  ENAMETOOLONG
#define HLV_ENETDOWN      ENETDOWN
#define HLV_ENETUNREACH   ENETUNREACH
#define HLV_EHOSTDOWN     EHOSTDOWN
#define HLV_EHOSTUNREACH  EHOSTUNREACH
#define HLV_ENOSYS        ENOSYS
#define HLV_ECANCELED     ECANCELED
#define HLV_EILSEQ        EILSEQ
/* readdir() leaves errno unchanged at the end of a directory, so this value tells the end from a
   failure only if errno was cleared before the call. */
#define HLV_ENOMOREFILES  0
#define HLV_ELOOP         ELOOP
#define HLV_EMLINK        EMLINK
#define HLV_EBADF         EBADF
#define HLV_EMSGSIZE      EMSGSIZE
#define HLV_EAGAIN        EAGAIN

#define hlv_errno                  errno
/* Socket calls report through the same errno, so a later file call can overwrite a socket error
   that hasn't been saved. */
#define hlv_socket_errno           errno
#define hlv_set_errno(err)         errno = err
#define hlv_set_socket_errno(err)  errno = err

u_char *hlv_strerror(hlv_err_t err, u_char *errstr, size_t size);
hlv_int_t hlv_strerror_init(void);

HLV_C_END

#endif /* HLV_ERRNO_H_INCLUDED_ */
