/*
 * Wraps the POSIX calls for files, mappings, directories, globs, locks and file system data,
 * turning most results into HLV_ codes. Chain output is the longest path: buffers are gathered
 * into an iovec batch, which goes out through pwritev(), or through pwrite() when a single entry
 * is enough. Reads and writes take an explicit offset and leave the kernel's file position alone,
 * while file->offset adds up the bytes moved. The read, write and mapping functions log their
 * failures; the others leave that to the caller.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static hlv_chain_t *hlv_chain_to_iovec(hlv_iovec_t *vec, hlv_chain_t *cl);
static ssize_t hlv_writev_file(hlv_file_t *file, hlv_iovec_t *vec,
    off_t offset);


ssize_t
hlv_read_file(hlv_file_t *file, u_char *buf, size_t size, off_t offset)
{
    ssize_t  n;

    n = pread(file->fd, buf, size, offset);

    if (n == -1) {
        hlv_log_error(HLV_LOG_CRIT, file->log, hlv_errno,
                      "pread() \"%s\" failed", file->name.data);
        return HLV_ERROR;
    }

    // This is a running total, not the place just read: pread() goes by the offset argument alone.
    file->offset += n;

    return n;
}


ssize_t
hlv_write_file(hlv_file_t *file, u_char *buf, size_t size, off_t offset)
{
    ssize_t    n, written;
    hlv_err_t  err;

    written = 0;

    // Loops until everything is written, so a result other than HLV_ERROR is the full count. If
    // 100 bytes go to offset 0 and the first pwrite() takes 60, the next pass writes 40 bytes from
    // buf + 60 at offset 60.
    for ( ;; ) {
        n = pwrite(file->fd, buf + written, size, offset);

        if (n == -1) {
            err = hlv_errno;

            if (err == HLV_EINTR) {
                continue;
            }

            hlv_log_error(HLV_LOG_CRIT, file->log, err,
                          "pwrite() \"%s\" failed", file->name.data);
            return HLV_ERROR;
        }

        file->offset += n;
        offset += n;
        size -= n;
        written += n;

        if (size == 0) {
            return written;
        }
    }
}


hlv_fd_t
hlv_open_tempfile(u_char *name, hlv_uint_t persistent, hlv_uint_t access)
{
    hlv_fd_t  fd;

    // O_EXCL makes the call fail if the name already exists, so an existing file is never reused.
    fd = open((const char *) name, O_CREAT|O_EXCL|O_RDWR,
              access ? access : 0600);

    // The file stays usable through the descriptor once its name is gone, and the kernel frees it
    // after the last reference is closed.
    if (fd != -1 && !persistent) {
        (void) unlink((const char *) name);
    }

    return fd;
}


// Returns the total written or HLV_ERROR; after an error, earlier parts of the chain may already
// be in the file.
ssize_t
hlv_write_chain_to_file(hlv_file_t *file, hlv_chain_t *cl, off_t offset,
    hlv_pool_t *pool)
{
    ssize_t        total, n;
    hlv_iovec_t    vec;
    struct iovec   iovs[HLV_IOVS_PREALLOCATE];

    (void) pool;

    /* use pwrite() if there is the only buf in a chain */

    if (cl->next == NULL) {
        return hlv_write_file(file, cl->buf->pos,
                              (size_t) (cl->buf->last - cl->buf->pos),
                              offset);
    }

    total = 0;

    vec.iovs = iovs;
    vec.nalloc = HLV_IOVS_PREALLOCATE;

    do {
        // cl moves on to the first link that didn't fit, or becomes NULL when the chain is used
        // up.
        cl = hlv_chain_to_iovec(&vec, cl);

        /* use pwrite() if there is the only iovec buffer */

        if (vec.count == 1) {
            n = hlv_write_file(file, (u_char *) iovs[0].iov_base,
                               iovs[0].iov_len, offset);

            if (n == HLV_ERROR) {
                return n;
            }

            return total + n;
        }

        // Only special buffers were left, which carry nothing to write.
        if (vec.count == 0) {
            break;
        }

        n = hlv_writev_file(file, &vec, offset);

        if (n == HLV_ERROR) {
            return n;
        }

        offset += n;
        total += n;

    } while (cl);

    return total;
}


static hlv_chain_t *
hlv_chain_to_iovec(hlv_iovec_t *vec, hlv_chain_t *cl)
{
    size_t         total, size;
    u_char        *prev;
    hlv_uint_t     n;
    struct iovec  *iov;

    iov = NULL;
    prev = NULL;
    total = 0;
    n = 0;

    for ( /* void */ ; cl; cl = cl->next) {

        if (hlv_buf_special(cl->buf)) {
            continue;
        }

        size = cl->buf->last - cl->buf->pos;

        // Buffers that touch in memory share one entry: 0x1000-0x1100 followed by 0x1100-0x1180
        // becomes a single entry of 0x180 bytes.
        if (prev == cl->buf->pos) {
            iov->iov_len += size;

        } else {
            // Checked only when a new entry is needed, so an adjacent buffer can still extend the
            // last entry of a full vector.
            if (n == (hlv_uint_t) vec->nalloc) {
                break;
            }

            iov = &vec->iovs[n++];

            iov->iov_base = (void *) cl->buf->pos;
            iov->iov_len = size;
        }

        prev = cl->buf->pos + size;
        total += size;
    }

    vec->count = (int) n;
    vec->size = total;

    return cl;
}


static ssize_t
hlv_writev_file(hlv_file_t *file, hlv_iovec_t *vec, off_t offset)
{
    ssize_t    n;
    hlv_err_t  err;

eintr:

    n = pwritev(file->fd, vec->iovs, vec->count, offset);

    if (n == -1) {
        err = hlv_errno;

        if (err == HLV_EINTR) {
            goto eintr;
        }

        hlv_log_error(HLV_LOG_CRIT, file->log, err,
                      "pwritev() \"%s\" failed", file->name.data);
        return HLV_ERROR;
    }

    // A short write isn't resumed here as in hlv_write_file(); it counts as a failure.
    if ((size_t) n != vec->size) {
        hlv_log_error(HLV_LOG_CRIT, file->log, 0,
                      "pwritev() \"%s\" has written only %z of %uz",
                      file->name.data, n, vec->size);
        return HLV_ERROR;
    }

    file->offset += n;

    return n;
}


hlv_int_t
hlv_set_file_time(u_char *name, hlv_fd_t fd, time_t s)
{
    struct timeval  tv[2];

    (void) fd;

    // The first element is the access time, set to the current time; the caller's value goes to
    // the second, the modification time.
    tv[0].tv_sec = hlv_time();
    tv[0].tv_usec = 0;
    tv[1].tv_sec = s;
    tv[1].tv_usec = 0;

    if (utimes((const char *) name, tv) != -1) {
        return HLV_OK;
    }

    return HLV_ERROR;
}


// On success the descriptor stays open beside the mapping, and hlv_close_file_mapping() releases
// both. On failure it is closed here.
hlv_int_t
hlv_create_file_mapping(hlv_file_mapping_t *fm)
{
    fm->fd = hlv_open_file(fm->name, HLV_FILE_RDWR, HLV_FILE_TRUNCATE,
                           HLV_FILE_DEFAULT_ACCESS);

    if (fm->fd == HLV_INVALID_FILE) {
        hlv_log_error(HLV_LOG_CRIT, fm->log, hlv_errno,
                      hlv_open_file_n " \"%s\" failed", fm->name);
        return HLV_ERROR;
    }

    // The file must reach the mapped size first, since touching mapped pages beyond its end raises
    // SIGBUS.
    if (ftruncate(fm->fd, (off_t) fm->size) == -1) {
        hlv_log_error(HLV_LOG_CRIT, fm->log, hlv_errno,
                      "ftruncate() \"%s\" failed", fm->name);
        goto failed;
    }

    fm->addr = mmap(NULL, fm->size, PROT_READ|PROT_WRITE, MAP_SHARED,
                    fm->fd, 0);
    if (fm->addr != MAP_FAILED) {
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_CRIT, fm->log, hlv_errno,
                  "mmap(%uz) \"%s\" failed", fm->size, fm->name);

failed:

    if (hlv_close_file(fm->fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, fm->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", fm->name);
    }

    return HLV_ERROR;
}


void
hlv_close_file_mapping(hlv_file_mapping_t *fm)
{
    if (munmap(fm->addr, fm->size) == -1) {
        hlv_log_error(HLV_LOG_CRIT, fm->log, hlv_errno,
                      "munmap(%uz) \"%s\" failed", fm->size, fm->name);
    }

    if (hlv_close_file(fm->fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, fm->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", fm->name);
    }
}


hlv_int_t
hlv_open_dir(hlv_str_t *name, hlv_dir_t *dir)
{
    dir->dir = opendir((const char *) name->data);

    if (dir->dir == NULL) {
        return HLV_ERROR;
    }

    dir->valid_info = 0;

    return HLV_OK;
}


hlv_int_t
hlv_read_dir(hlv_dir_t *dir)
{
    dir->de = readdir(dir->dir);

    if (dir->de) {
        // Some file systems report DT_UNKNOWN here, so the type isn't certain to be known.
        dir->type = dir->de->d_type;
        return HLV_OK;
    }

    return HLV_ERROR;
}


hlv_int_t
hlv_open_glob(hlv_glob_t *gl)
{
    int  n;

    n = glob((char *) gl->pattern, 0, NULL, &gl->pglob);

    if (n == 0) {
        return HLV_OK;
    }

    // With test set, a pattern that matches nothing is accepted.
    if (n == GLOB_NOMATCH && gl->test) {
        return HLV_OK;
    }

    return HLV_ERROR;
}


hlv_int_t
hlv_read_glob(hlv_glob_t *gl, hlv_str_t *name)
{
    size_t  count;

    count = (size_t) gl->pglob.gl_pathc;

    if (gl->n < count) {

        name->len = hlv_strlen(gl->pglob.gl_pathv[gl->n]);
        // Points into the glob result, so the name is valid only until hlv_close_glob().
        name->data = (u_char *) gl->pglob.gl_pathv[gl->n];
        gl->n++;

        return HLV_OK;
    }

    return HLV_DONE;
}


void
hlv_close_glob(hlv_glob_t *gl)
{
    globfree(&gl->pglob);
}


static hlv_err_t
hlv_fcntl_lock(hlv_fd_t fd, int cmd, short type)
{
    struct flock  fl;

    // The zeroed l_start and l_len, with SEEK_SET, cover the whole file however far it grows.
    hlv_memzero(&fl, sizeof(struct flock));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;

    if (fcntl(fd, cmd, &fl) == -1) {
        return hlv_errno;
    }

    return 0;
}


hlv_err_t
hlv_trylock_fd(hlv_fd_t fd)
{
    // F_SETLK doesn't wait: EAGAIN or EACCES means that another process holds a conflicting lock.
    return hlv_fcntl_lock(fd, F_SETLK, F_WRLCK);
}


hlv_err_t
hlv_lock_fd(hlv_fd_t fd)
{
    // F_SETLKW sleeps until the lock is granted, and can end with EINTR when a signal is caught.
    return hlv_fcntl_lock(fd, F_SETLKW, F_WRLCK);
}


hlv_err_t
hlv_unlock_fd(hlv_fd_t fd)
{
    return hlv_fcntl_lock(fd, F_SETLK, F_UNLCK);
}


hlv_int_t
hlv_read_ahead(hlv_fd_t fd, size_t n)
{
    int  err;

    (void) n;

    // Offset 0 with length 0 applies the advice to the whole file.
    err = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    if (err == 0) {
        return 0;
    }

    // posix_fadvise() returns its error without setting errno, so it is stored there for callers
    // that read hlv_errno.
    hlv_set_errno(err);
    return HLV_FILE_ERROR;
}


static hlv_int_t
hlv_directio_set(hlv_fd_t fd, hlv_uint_t on)
{
    int  flags;

    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_DIRECT is changed.
    flags = fcntl(fd, F_GETFL);

    if (flags == -1) {
        return HLV_FILE_ERROR;
    }

    return fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT);
}


hlv_int_t
hlv_directio_on(hlv_fd_t fd)
{
    return hlv_directio_set(fd, 1);
}


hlv_int_t
hlv_directio_off(hlv_fd_t fd)
{
    return hlv_directio_set(fd, 0);
}


// Uses the reported block size only if it is a multiple of 512 and no larger than a page. With
// 4096-byte pages, 4096 is returned as it is and 65536 falls back to 512.
size_t
hlv_fs_bsize(u_char *name)
{
    struct statfs  fs;

    if (statfs((char *) name, &fs) == -1) {
        return 512;
    }

    if ((fs.f_bsize % 512) != 0) {
        return 512;
    }

    if ((size_t) fs.f_bsize > hlv_pagesize) {
        return 512;
    }

    return (size_t) fs.f_bsize;
}


off_t
hlv_fs_available(u_char *name)
{
    struct statfs  fs;

    if (statfs((char *) name, &fs) == -1) {
        // A failed query looks like unlimited space, so it can't be mistaken for a full disk.
        return HLV_MAX_OFF_T_VALUE;
    }

    // f_bavail counts the blocks open to unprivileged users; the cast makes the multiplication run
    // in off_t.
    return (off_t) fs.f_bavail * fs.f_bsize;
}
