#ifndef HLV_FILES_H_INCLUDED_
#define HLV_FILES_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

typedef int                      hlv_fd_t;
typedef struct stat              hlv_file_info_t;
typedef ino_t                    hlv_file_uniq_t;

#define HLV_INVALID_FILE         -1
#define HLV_FILE_ERROR           -1

#define hlv_open_file(name, mode, create, access)                            \
    open((const char *) name, mode|create, access)

#define hlv_open_file_n          "open()"

#define HLV_FILE_RDONLY          O_RDONLY
#define HLV_FILE_WRONLY          O_WRONLY
#define HLV_FILE_RDWR            O_RDWR
#define HLV_FILE_CREATE_OR_OPEN  O_CREAT
#define HLV_FILE_OPEN            0
#define HLV_FILE_TRUNCATE        (O_CREAT|O_TRUNC)
#define HLV_FILE_APPEND          (O_WRONLY|O_APPEND)
#define HLV_FILE_NONBLOCK        O_NONBLOCK

#define HLV_FILE_DEFAULT_ACCESS  0644
#define HLV_FILE_OWNER_ACCESS    0600

#define hlv_close_file           close
#define hlv_close_file_n         "close()"

#define hlv_delete_file(name)    unlink((const char *) name)
#define hlv_delete_file_n        "unlink()"

#define hlv_stdout               STDOUT_FILENO
#define hlv_stderr               STDERR_FILENO

static inline ssize_t
hlv_write_fd(hlv_fd_t fd, const void *buf, size_t n)
{
    return write(fd, buf, n);
}

#define hlv_write_fd_n           "write()"

#define hlv_write_console        hlv_write_fd

#define hlv_linefeed(p)          *p++ = LF;
#define HLV_LINEFEED_SIZE        1
#define HLV_LINEFEED             "\x0a"

static inline void
hlv_write_stderr(const char *text)
{
    (void) hlv_write_fd(hlv_stderr, text, strlen(text));
}

static inline void
hlv_write_stdout(const char *text)
{
    (void) hlv_write_fd(hlv_stdout, text, strlen(text));
}

HLV_C_END

#endif /* HLV_FILES_H_INCLUDED_ */
