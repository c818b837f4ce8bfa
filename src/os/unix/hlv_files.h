#ifndef HLV_FILES_H_INCLUDED_
#define HLV_FILES_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_files.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef int                      hlv_fd_t;
typedef struct stat              hlv_file_info_t;
typedef ino_t                    hlv_file_uniq_t;


typedef struct {
    u_char                      *name;
    size_t                       size;
    void                        *addr;
    hlv_fd_t                     fd;
    hlv_log_t                   *log;
} hlv_file_mapping_t;


typedef struct {
    DIR                         *dir;
    struct dirent               *de;
    struct stat                  info;

    unsigned                     type:8;
    unsigned                     valid_info:1;
} hlv_dir_t;


typedef struct {
    size_t                       n;
    glob_t                       pglob;
    u_char                      *pattern;
    hlv_log_t                   *log;
    hlv_uint_t                   test;
} hlv_glob_t;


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

hlv_fd_t hlv_open_tempfile(u_char *name, hlv_uint_t persistent,
    hlv_uint_t access);
#define hlv_open_tempfile_n      "open()"

ssize_t hlv_read_file(hlv_file_t *file, u_char *buf, size_t size,
    off_t offset);
#define hlv_read_file_n          "pread()"

ssize_t hlv_write_file(hlv_file_t *file, u_char *buf, size_t size,
    off_t offset);

ssize_t hlv_write_chain_to_file(hlv_file_t *file, hlv_chain_t *ce,
    off_t offset, hlv_pool_t *pool);

#define hlv_read_fd              read
#define hlv_read_fd_n            "read()"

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

#define hlv_rename_file(o, n)    rename((const char *) o, (const char *) n)
#define hlv_rename_file_n        "rename()"

#define hlv_change_file_access(n, a) chmod((const char *) n, a)
#define hlv_change_file_access_n "chmod()"

hlv_int_t hlv_set_file_time(u_char *name, hlv_fd_t fd, time_t s);
#define hlv_set_file_time_n      "utimes()"

#define hlv_file_info(file, sb)  stat((const char *) file, sb)
#define hlv_file_info_n          "stat()"

#define hlv_fd_info(fd, sb)      fstat(fd, sb)
#define hlv_fd_info_n            "fstat()"

#define hlv_link_info(file, sb)  lstat((const char *) file, sb)
#define hlv_link_info_n          "lstat()"

#define hlv_is_dir(sb)           (S_ISDIR((sb)->st_mode))
#define hlv_is_file(sb)          (S_ISREG((sb)->st_mode))
#define hlv_is_link(sb)          (S_ISLNK((sb)->st_mode))
#define hlv_is_exec(sb)          (((sb)->st_mode & S_IXUSR) == S_IXUSR)
#define hlv_file_access(sb)      ((sb)->st_mode & 0777)
#define hlv_file_size(sb)        (sb)->st_size
/* the allocated size, unless it is far beyond the file's (preallocated) */
#define hlv_file_fs_size(sb)                                                 \
    (((sb)->st_blocks * 512 > (sb)->st_size                                  \
      && (sb)->st_blocks * 512 < (sb)->st_size + 8 * (sb)->st_blksize)       \
     ? (sb)->st_blocks * 512 : (sb)->st_size)
#define hlv_file_mtime(sb)       (sb)->st_mtime
#define hlv_file_uniq(sb)        (sb)->st_ino

hlv_int_t hlv_create_file_mapping(hlv_file_mapping_t *fm);
void hlv_close_file_mapping(hlv_file_mapping_t *fm);

#define hlv_realpath(p, r)       (u_char *) realpath((char *) p, (char *) r)
#define hlv_realpath_n           "realpath()"
#define hlv_getcwd(buf, size)    (getcwd((char *) buf, size) != NULL)
#define hlv_getcwd_n             "getcwd()"
#define hlv_path_separator(c)    ((c) == '/')

#define HLV_MAX_PATH             PATH_MAX

hlv_int_t hlv_open_dir(hlv_str_t *name, hlv_dir_t *dir);
#define hlv_open_dir_n           "opendir()"

#define hlv_close_dir(d)         closedir((d)->dir)
#define hlv_close_dir_n          "closedir()"

hlv_int_t hlv_read_dir(hlv_dir_t *dir);
#define hlv_read_dir_n           "readdir()"

#define hlv_create_dir(name, access) mkdir((const char *) name, access)
#define hlv_create_dir_n         "mkdir()"

#define hlv_delete_dir(name)     rmdir((const char *) name)
#define hlv_delete_dir_n         "rmdir()"

/* a directory may be searched wherever it may be read */
#define hlv_dir_access(a)        (a | (a & 0444) >> 2)

#define hlv_de_name(dir)         ((u_char *) (dir)->de->d_name)
#define hlv_de_namelen(dir)      hlv_strlen((dir)->de->d_name)

/* follows symbolic links, so the stat mode, not d_type, classifies */
#define hlv_de_info(name, dir)                                               \
    ((dir)->type = 0, stat((const char *) name, &(dir)->info))
#define hlv_de_info_n            "stat()"
#define hlv_de_link_info(name, dir)  lstat((const char *) name, &(dir)->info)
#define hlv_de_link_info_n       "lstat()"

#define hlv_de_is_dir(dir)                                                   \
    (((dir)->type) ? ((dir)->type == DT_DIR) : (S_ISDIR((dir)->info.st_mode)))
#define hlv_de_is_file(dir)                                                  \
    (((dir)->type) ? ((dir)->type == DT_REG) : (S_ISREG((dir)->info.st_mode)))
#define hlv_de_is_link(dir)                                                  \
    (((dir)->type) ? ((dir)->type == DT_LNK) : (S_ISLNK((dir)->info.st_mode)))
#define hlv_de_access(dir)       (((dir)->info.st_mode) & 0777)
#define hlv_de_size(dir)         (dir)->info.st_size
#define hlv_de_fs_size(dir)      hlv_file_fs_size(&(dir)->info)
#define hlv_de_mtime(dir)        (dir)->info.st_mtime

hlv_int_t hlv_open_glob(hlv_glob_t *gl);
#define hlv_open_glob_n          "glob()"
hlv_int_t hlv_read_glob(hlv_glob_t *gl, hlv_str_t *name);
void hlv_close_glob(hlv_glob_t *gl);

hlv_err_t hlv_trylock_fd(hlv_fd_t fd);
hlv_err_t hlv_lock_fd(hlv_fd_t fd);
hlv_err_t hlv_unlock_fd(hlv_fd_t fd);

#define hlv_trylock_fd_n         "fcntl(F_SETLK, F_WRLCK)"
#define hlv_lock_fd_n            "fcntl(F_SETLKW, F_WRLCK)"
#define hlv_unlock_fd_n          "fcntl(F_SETLK, F_UNLCK)"

hlv_int_t hlv_read_ahead(hlv_fd_t fd, size_t n);
#define hlv_read_ahead_n         "posix_fadvise(POSIX_FADV_SEQUENTIAL)"

hlv_int_t hlv_directio_on(hlv_fd_t fd);
#define hlv_directio_on_n        "fcntl(O_DIRECT)"

hlv_int_t hlv_directio_off(hlv_fd_t fd);
#define hlv_directio_off_n       "fcntl(!O_DIRECT)"

size_t hlv_fs_bsize(u_char *name);
off_t hlv_fs_available(u_char *name);

#define hlv_stdout               STDOUT_FILENO
#define hlv_stderr               STDERR_FILENO
#define hlv_set_stderr(fd)       dup2(fd, STDERR_FILENO)
#define hlv_set_stderr_n         "dup2(STDERR_FILENO)"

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
