/*
 * Creates temporary files and moves finished ones into place, copies files, walks directory trees,
 * and turns path and access directives into records. Data enters through
 * hlv_write_chain_to_temp_file, which opens a file on first use under a name built from a shared
 * counter. hlv_ext_rename_file gives a file its final name and falls back to hlv_copy_file when
 * the target is on another device. While the configuration is read, hlv_add_path merges paths of
 * equal name in cycle->paths; hlv_create_paths makes those directories, so it must run after that.
 * The hashed level directories below them are made on demand, when an open fails for lack of them.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/* digits of a temporary file name: the low 32 bits of the counter */
#define HLV_TEMP_NUMBER_LEN  10

// Block used when the caller sets no buf_size; hlv_copy_file shrinks it for a smaller file.
#define HLV_COPY_FILE_BUF    65536


static hlv_atomic_t   temp_number = 0;

/* repointed into the master's shared area once a master process is used */
hlv_atomic_t         *hlv_temp_number = &temp_number;
// The step hlv_next_temp_number adds after a collision. A large jump leaves a run of taken names
// behind in one go, where a step of 1 would try them one after another.
hlv_atomic_int_t      hlv_random_number = 123456;


// Makes name absolute in place. A name starting with '/' is left as it is; another one, even an
// empty one, is rewritten as prefix followed by name in a new pool block. No separator is put in
// between, so prefix has to end in '/': "/etc/x/" and "a.conf" give "/etc/x/a.conf". On failure
// name is unchanged.
hlv_int_t
hlv_get_full_name(hlv_pool_t *pool, hlv_str_t *prefix, hlv_str_t *name)
{
    u_char  *p, *n;

    if (name->len > 0 && name->data[0] == '/') {
        return HLV_OK;
    }

    // One byte more than the new length, for the NUL that lets the name be used as a C string;
    // name->len does not count it.
    n = hlv_pnalloc_type<u_char>(pool, prefix->len + name->len + 1);
    if (n == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(n, prefix->data, prefix->len);
    p = hlv_cpymem(p, name->data, name->len);
    *p = '\0';

    name->len += prefix->len;
    name->data = n;

    return HLV_OK;
}


// Creates the file on the first call, which it recognises by fd being HLV_INVALID_FILE, so the
// caller must set fd to that value beforehand. Returns the result of hlv_write_chain_to_file, or
// HLV_ERROR if no file could be created. tf->offset is the position to write at and is not
// advanced here: a caller that writes several chains one after another has to move it on itself.
ssize_t
hlv_write_chain_to_temp_file(hlv_temp_file_t *tf, hlv_chain_t *chain)
{
    hlv_int_t  rc;

    if (tf->file.fd == HLV_INVALID_FILE) {
        rc = hlv_create_temp_file(&tf->file, tf->path, tf->pool,
                                  tf->persistent, tf->clean, tf->access);

        if (rc != HLV_OK) {
            return HLV_ERROR;
        }

        // A nonzero log_level asks for one message per file, at the moment it is created; tf->warn
        // is its text and must then be set.
        if (tf->log_level) {
            hlv_log_error(tf->log_level, tf->file.log, 0, "%s %V",
                          tf->warn, &tf->file.name);
        }
    }

    return hlv_write_chain_to_file(&tf->file, chain, tf->offset, tf->pool);
}


// Builds a name and tries to open it until a free one is found or an error ends the loop. If
// file->name is set, "/d/a" and the number 7 give "/d/a.0000000007"; if it is empty, the name is
// made under path with its hashed levels. file->name is overwritten with the temporary name, so a
// caller that still needs the final name must keep it elsewhere. On success a pool cleanup holds
// the descriptor and the name.
hlv_int_t
hlv_create_temp_file(hlv_file_t *file, hlv_path_t *path, hlv_pool_t *pool,
    hlv_uint_t persistent, hlv_uint_t clean, hlv_uint_t access)
{
    u_char                   *p;
    uint32_t                  n;
    hlv_err_t                 err;
    hlv_str_t                 name;
    hlv_uint_t                prefix;
    hlv_pool_cleanup_t       *cln;
    hlv_pool_cleanup_file_t  *clnf;

    if (file->name.len) {
        /* beside a final name: that name, '.', the digits; no levels */
        name.len = file->name.len + 1 + HLV_TEMP_NUMBER_LEN;
        prefix = 1;

    } else {
        // The directory, a '/', the level directories with their slashes, and the digits. For
        // "/var/t" with levels 1 and 2, path->len is 2 + 3 = 5 and the whole length 6 + 1 + 5 + 10
        // = 22.
        name.len = path->name.len + 1 + path->len + HLV_TEMP_NUMBER_LEN;
        prefix = 0;
    }

    name.data = hlv_pnalloc_type<u_char>(pool, name.len + 1);
    if (name.data == NULL) {
        return HLV_ERROR;
    }

    if (prefix) {
        p = hlv_cpymem(name.data, file->name.data, file->name.len);
        *p = '.';

    } else {
        (void) hlv_cpymem(name.data, path->name.data, path->name.len);
    }

    // From here file->name shares the bytes of name.data, so the digits written in the loop show
    // up in it, and hlv_create_path can cut and mend the same buffer.
    file->name = name;

    n = (uint32_t) hlv_next_temp_number(0);

    // Reserved before the open: if this failed afterwards, an open descriptor would be left with
    // no cleanup to close it.
    cln = hlv_pool_cleanup_add(pool, sizeof(hlv_pool_cleanup_file_t));
    if (cln == NULL) {
        return HLV_ERROR;
    }

    // A pass rewrites the digits at the end of the name. Ten of them hold the largest 32-bit
    // value, 4294967295, and smaller ones are padded with zeros, so the length stays the same from
    // one try to the next.
    for ( ;; ) {
        (void) hlv_sprintf(name.data + name.len - HLV_TEMP_NUMBER_LEN,
                           "%010uD%Z", n);

        // The levels are copied from the digits, so they have to be filled in again whenever n has
        // changed.
        if (!prefix) {
            hlv_create_hashed_filename(path, name.data, name.len);
        }

        file->fd = hlv_open_tempfile(name.data, persistent, access);

        if (file->fd != HLV_INVALID_FILE) {

            /*
             * a name unlinked at creation may belong to another file by
             * the time the pool goes: only a persistent one is deleted
             */
            cln->handler = (clean && persistent) ? hlv_pool_delete_file
                                                 : hlv_pool_cleanup_file;
            clnf = (hlv_pool_cleanup_file_t *) cln->data;

            clnf->fd = file->fd;
            clnf->name = name.data;
            clnf->log = pool->log;

            return HLV_OK;
        }

        err = hlv_errno;

        // The name is in use, perhaps by a file left from an earlier run: jump ahead by
        // hlv_random_number and try again.
        if (err == HLV_EEXIST_FILE) {
            n = (uint32_t) hlv_next_temp_number(1);
            continue;
        }

        // A missing directory can be cured here if the path has levels, as hlv_create_path makes
        // the level directories but not path->name itself. Without levels, or with another error,
        // the call ends.
        if (path->level[0] == 0 || err != HLV_ENOPATH) {
            hlv_log_error(HLV_LOG_CRIT, file->log, err,
                          hlv_open_tempfile_n " \"%s\" failed", name.data);
            return HLV_ERROR;
        }

        // On success the loop tries the same name once more, n being unchanged. If path->name
        // itself is missing, creating the first level fails and ends the loop here.
        if (hlv_create_path(file, path) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }
}


// Fills in the level directories from the end of the name, in place, in a buffer whose last
// component is already written; len is the length of the whole name. With "/var/t", levels 1 and 2
// and the digits 0000000123, the last digit 3 becomes the first level and the 12 before it the
// second: "/var/t/3/12/0000000123". As the last digits change fastest, successive files spread
// over different directories.
void
hlv_create_hashed_filename(hlv_path_t *path, u_char *file, size_t len)
{
    size_t      i, level;
    hlv_uint_t  n;

    i = path->name.len + 1;

    // The slash before the last component, at index 6 + 5 = 11 in the example. Without levels
    // path->len is 0 and this is the slash right after path->name, which the loop would not write.
    file[path->name.len + path->len] = '/';

    for (n = 0; n < HLV_MAX_PATH_LEVEL; n++) {
        level = path->level[n];

        if (level == 0) {
            break;
        }

        // len moves back through the name while i moves forward: in the example byte 21 goes to 7,
        // then bytes 19 and 20 go to 9 and 10.
        len -= level;
        file[i - 1] = '/';
        hlv_memcpy(&file[i], &file[len], level);
        i += level + 1;
    }
}


// Makes the level directories of file->name, outermost first, since a directory needs its parent.
// The name is cut with a NUL at the end of a level and mended before the next one or a return, so
// it comes back whole. For levels 1 and 2 below "/var/t" the cuts are at 6 + 2 = 8 and 8 + 3 = 11.
hlv_int_t
hlv_create_path(hlv_file_t *file, hlv_path_t *path)
{
    size_t      pos;
    u_char      ch;
    hlv_err_t   err;
    hlv_uint_t  i;

    pos = path->name.len;

    for (i = 0; i < HLV_MAX_PATH_LEVEL; i++) {
        if (path->level[i] == 0) {
            break;
        }

        pos += path->level[i] + 1;

        ch = file->name.data[pos];
        file->name.data[pos] = '\0';

        if (hlv_create_dir(file->name.data, 0700) == HLV_FILE_ERROR) {
            err = hlv_errno;
            // An existing directory is no error: an outer level may have been there before, and
            // another process may have made this one since the open failed.
            if (err != HLV_EEXIST) {
                hlv_log_error(HLV_LOG_CRIT, file->log, err,
                              hlv_create_dir_n " \"%s\" failed",
                              file->name.data);
                file->name.data[pos] = ch;
                return HLV_ERROR;
            }
        }

        file->name.data[pos] = ch;
    }

    return HLV_OK;
}


// Creates the directories that lead to dir and returns 0 or an errno. What follows the last '/' is
// taken as a file name and not created: "/a/b/f" makes /a and /a/b. The string is cut and mended
// while walking, so it must be writable; it must not be empty either, as the walk starts at the
// second byte to pass over the root slash.
hlv_err_t
hlv_create_full_path(u_char *dir, hlv_uint_t access)
{
    u_char     *p, ch;
    hlv_err_t   err;

    err = 0;

    for (p = dir + 1; *p; p++) {
        ch = *p;

        if (ch != '/') {
            continue;
        }

        *p = '\0';

        if (hlv_create_dir(dir, access) == HLV_FILE_ERROR) {
            err = hlv_errno;

            switch (err) {
            case HLV_EEXIST:
                err = 0;
                break;

            // A refusal does not end the walk: err is kept, and set back to 0 if a deeper
            // directory turns out to exist.
            case HLV_EACCES:
                break;

            default:
                /* the name stays cut at the directory that failed */
                return err;
            }
        }

        *p = '/';
    }

    return err;
}


// Adds to the shared counter atomically and returns the new value, while the fetch gives the old
// one: with the counter at 41 a first try gets 42. Two processes that share the counter therefore
// get different numbers. The callers here keep just the low 32 bits, so names come round again and
// a collision has to be handled.
hlv_atomic_uint_t
hlv_next_temp_number(hlv_uint_t collision)
{
    hlv_atomic_uint_t  n, add;

    add = collision ? (hlv_atomic_uint_t) hlv_random_number : 1;

    n = (hlv_atomic_uint_t) hlv_atomic_fetch_add(hlv_temp_number,
                                                 (hlv_atomic_int_t) add);

    return n + add;
}


// Moves src to its final name, setting mode and time first so that the file is complete when it
// appears there. If the rename fails, missing directories are made when create_path allows it, and
// a target on another device is reached by copying. On the way through the failed label src is
// deleted if delete_file is set. err is cleared where a message has been logged already, so that
// the closing one is not added to it.
hlv_int_t
hlv_ext_rename_file(hlv_str_t *src, hlv_str_t *to, hlv_ext_rename_file_t *ext)
{
    u_char           *name;
    size_t            len;
    hlv_err_t         err;
    hlv_copy_file_t   cf;

    if (ext->access) {
        if (hlv_change_file_access(src->data, ext->access) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                          hlv_change_file_access_n " \"%s\" failed",
                          src->data);
            err = 0;
            goto failed;
        }
    }

    // -1 leaves the time alone; 0 could not serve as the mark, being a valid time itself.
    if (ext->time != -1) {
        if (hlv_set_file_time(src->data, ext->fd, ext->time) != HLV_OK) {
            hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                          hlv_set_file_time_n " \"%s\" failed", src->data);
            err = 0;
            goto failed;
        }
    }

    if (hlv_rename_file(src->data, to->data) != HLV_FILE_ERROR) {
        return HLV_OK;
    }

    err = hlv_errno;

    if (err == HLV_ENOPATH) {

        if (!ext->create_path) {
            goto failed;
        }

        err = hlv_create_full_path(to->data, hlv_dir_access(ext->path_access));

        if (err) {
            hlv_log_error(HLV_LOG_CRIT, ext->log, err,
                          hlv_create_dir_n " \"%s\" failed", to->data);

            /* the target name was cut at the directory that failed */
            len = hlv_strlen(to->data);
            // For "/a/b/f" cut at "/a/b", len is 4 against 6 and the slash goes back to index 4.
            // After HLV_EACCES the name is whole, the two lengths agree and nothing is written.
            if (len < to->len) {
                to->data[len] = '/';
            }

            err = 0;
            goto failed;
        }

        if (hlv_rename_file(src->data, to->data) != HLV_FILE_ERROR) {
            return HLV_OK;
        }

        err = hlv_errno;
    }

    // A rename cannot cross devices. The data is copied to a temporary name beside the target and
    // renamed from there, so someone opening the target finds the old file or the complete new
    // one, not half a copy. The second rename above can lead here as well.
    if (err == HLV_EXDEV) {

        // -1 and 0 make hlv_copy_file use the size of the source and its default block. An
        // ext->access of 0 or an ext->time of -1 passes through with the same meaning: take it
        // from the source.
        cf.size = -1;
        cf.buf_size = 0;
        cf.access = ext->access;
        cf.time = ext->time;
        cf.log = ext->log;

        // The target name, a '.', the digits and the NUL. This is heap memory, not pool memory, so
        // success and failure below both have to free it.
        name = (u_char *) hlv_alloc(to->len + 1 + HLV_TEMP_NUMBER_LEN + 1,
                                    ext->log);
        if (name == NULL) {
            return HLV_ERROR;
        }

        (void) hlv_sprintf(name, "%*s.%010uD%Z", to->len, to->data,
                           (uint32_t) hlv_next_temp_number(0));

        if (hlv_copy_file(src->data, name, &cf) == HLV_OK) {

            if (hlv_rename_file(name, to->data) != HLV_FILE_ERROR) {
                hlv_free(name);

                /* the data is stored: a source left behind is no failure */

                if (hlv_delete_file(src->data) == HLV_FILE_ERROR) {
                    hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                                  hlv_delete_file_n " \"%s\" failed",
                                  src->data);
                }

                return HLV_OK;
            }

            hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                          hlv_rename_file_n " \"%s\" to \"%s\" failed",
                          name, to->data);

            if (hlv_delete_file(name) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                              hlv_delete_file_n " \"%s\" failed", name);
            }

        } else if (hlv_delete_file(name) == HLV_FILE_ERROR
                   && hlv_errno != HLV_ENOENT)
        {
            /* a copy that failed half-way must not stay behind */
            hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                          hlv_delete_file_n " \"%s\" failed", name);
        }

        hlv_free(name);

        // The failures above were logged where they happened; clearing err keeps the cross-device
        // error from being reported as well.
        err = 0;
    }

failed:

    if (ext->delete_file) {
        if (hlv_delete_file(src->data) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_CRIT, ext->log, hlv_errno,
                          hlv_delete_file_n " \"%s\" failed", src->data);
        }
    }

    if (err) {
        hlv_log_error(HLV_LOG_CRIT, ext->log, err,
                      hlv_rename_file_n " \"%s\" to \"%s\" failed",
                      src->data, to->data);
    }

    return HLV_ERROR;
}


// Closes a descriptor if it was opened, which lets hlv_copy_file use one exit whether or not its
// two opens were reached. A failed close is logged but does not change the result of the copy.
static void
hlv_copy_file_close(hlv_fd_t fd, u_char *name, hlv_log_t *log)
{
    if (fd != HLV_INVALID_FILE && hlv_close_file(fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", name);
    }
}


// Copies from to to block by block, creating or truncating the target, and sets the time last,
// since writing would change it again. Fields of cf that are unset (size -1, access 0, time -1)
// are taken from the source. A failure may leave a partial target behind; deleting it is up to the
// caller, as hlv_ext_rename_file does.
hlv_int_t
hlv_copy_file(u_char *from, u_char *to, hlv_copy_file_t *cf)
{
    char             *buf;
    off_t             size;
    time_t            time;
    size_t            len;
    ssize_t           n;
    hlv_fd_t          fd, nfd;
    hlv_int_t         rc;
    hlv_uint_t        access;
    hlv_file_info_t   fi;

    rc = HLV_ERROR;
    buf = NULL;
    nfd = HLV_INVALID_FILE;

    fd = hlv_open_file(from, HLV_FILE_RDONLY, HLV_FILE_OPEN, 0);

    if (fd == HLV_INVALID_FILE) {
        hlv_log_error(HLV_LOG_CRIT, cf->log, hlv_errno,
                      hlv_open_file_n " \"%s\" failed", from);
        goto failed;
    }

    // The source is examined unless the caller supplied all three values; one unset field is
    // enough to need it.
    if (cf->size != -1 && cf->access != 0 && cf->time != -1) {
        size = cf->size;
        access = cf->access;
        time = cf->time;

    } else {
        if (hlv_fd_info(fd, &fi) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                          hlv_fd_info_n " \"%s\" failed", from);
            goto failed;
        }

        size = (cf->size != -1) ? cf->size : hlv_file_size(&fi);
        access = cf->access ? cf->access : hlv_file_access(&fi);
        time = (cf->time != -1) ? cf->time : hlv_file_mtime(&fi);
    }

    len = cf->buf_size ? cf->buf_size : HLV_COPY_FILE_BUF;

    // A small file needs no full block: 1000 bytes get a buffer of 1000, not 65536.
    if ((off_t) len > size) {
        len = (size_t) size;
    }

    /* an empty file still gets a (one byte) buffer: malloc(0) may fail */
    buf = (char *) hlv_alloc(len ? len : 1, cf->log);
    if (buf == NULL) {
        goto failed;
    }

    nfd = hlv_open_file(to, HLV_FILE_WRONLY, HLV_FILE_TRUNCATE, access);

    if (nfd == HLV_INVALID_FILE) {
        hlv_log_error(HLV_LOG_CRIT, cf->log, hlv_errno,
                      hlv_open_file_n " \"%s\" failed", to);
        goto failed;
    }

    while (size > 0) {

        // The last block is what remains: 150000 bytes go as 65536, 65536 and 18928. The exact
        // length matters because a short read or write counts as an error below, so a source that
        // shrinks during the copy makes it fail.
        if ((off_t) len > size) {
            len = (size_t) size;
        }

        n = hlv_read_fd(fd, buf, len);

        if (n == -1) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                          hlv_read_fd_n " \"%s\" failed", from);
            goto failed;
        }

        if ((size_t) n != len) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, 0,
                          hlv_read_fd_n " has read only %z of %O from %s",
                          n, size, from);
            goto failed;
        }

        n = hlv_write_fd(nfd, buf, len);

        if (n == -1) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                          hlv_write_fd_n " \"%s\" failed", to);
            goto failed;
        }

        if ((size_t) n != len) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, 0,
                          hlv_write_fd_n " has written only %z of %O to %s",
                          n, size, to);
            goto failed;
        }

        size -= n;
    }

    if (hlv_set_file_time(to, nfd, time) != HLV_OK) {
        hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                      hlv_set_file_time_n " \"%s\" failed", to);
        goto failed;
    }

    rc = HLV_OK;

// Success falls through to here too. rc tells the outcome, and the initial values of nfd and buf
// mark what was not reached.
failed:

    hlv_copy_file_close(nfd, to, cf->log);
    hlv_copy_file_close(fd, from, cf->log);

    if (buf) {
        hlv_free(buf);
    }

    return rc;
}


/*
 * With ctx->alloc set every directory gets its own data block, prepared
 * by init_handler from the parent's; a handler stops the whole walk by
 * returning HLV_ABORT.
 */

hlv_int_t
hlv_walk_tree(hlv_tree_ctx_t *ctx, hlv_str_t *tree)
{
    void       *data, *prev;
    u_char     *p, *name;
    size_t      len;
    hlv_int_t   rc;
    hlv_err_t   err;
    hlv_str_t   file, buf;
    hlv_dir_t   dir;

    hlv_str_null(&buf);

    // A directory that cannot be opened gives HLV_ERROR, not HLV_ABORT. The recursive call below
    // tests for HLV_ABORT alone, so an unreadable subdirectory is logged and the walk goes on.
    if (hlv_open_dir(tree, &dir) == HLV_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, ctx->log, hlv_errno,
                      hlv_open_dir_n " \"%s\" failed", tree->data);
        return HLV_ERROR;
    }

    // ctx->data is switched to this directory's block while its entries are handled and put back
    // at the end. The handlers called before and after a subdirectory therefore see the block of
    // the directory that contains it. Without ctx->alloc one ctx->data serves the whole walk.
    prev = ctx->data;

    if (ctx->alloc) {
        data = hlv_alloc(ctx->alloc, ctx->log);
        if (data == NULL) {
            goto failed;
        }

        if (ctx->init_handler(data, prev) == HLV_ABORT) {
            goto failed;
        }

        ctx->data = data;

    } else {
        data = NULL;
    }

    for ( ;; ) {

        // After a failed read, errno tells the end of the directory from an error, so a value left
        // by a handler must be cleared first.
        hlv_set_errno(0);

        if (hlv_read_dir(&dir) == HLV_ERROR) {
            err = hlv_errno;

            if (err == HLV_ENOMOREFILES) {
                rc = HLV_OK;

            } else {
                hlv_log_error(HLV_LOG_CRIT, ctx->log, err,
                              hlv_read_dir_n " \"%s\" failed", tree->data);
                rc = HLV_ERROR;
            }

            goto done;
        }

        len = hlv_de_namelen(&dir);
        name = hlv_de_name(&dir);

        // Following "." or ".." would lead the walk back into this directory or out of the tree.
        if (len == 1 && name[0] == '.') {
            continue;
        }

        if (len == 2 && name[0] == '.' && name[1] == '.') {
            continue;
        }

        file.len = tree->len + 1 + len;

        // buf is reused from entry to entry and replaced when a longer path comes; buf.len is its
        // capacity, file.len the length of the current path. A handler that wants to keep the name
        // must copy it, as the next entry overwrites it.
        if (file.len > buf.len) {

            if (buf.len) {
                hlv_free(buf.data);
            }

            buf.len = tree->len + 1 + len;

            buf.data = (u_char *) hlv_alloc(buf.len + 1, ctx->log);
            if (buf.data == NULL) {
                // The old block is gone already; a length of 0 keeps the cleanup below from
                // freeing anything.
                buf.len = 0;
                goto failed;
            }
        }

        p = hlv_cpymem(buf.data, tree->data, tree->len);
        *p++ = '/';
        hlv_memcpy(p, name, len + 1);

        file.data = buf.data;

        /* without following, a link is an entry of its own */
        if (ctx->no_follow) {
            if (hlv_de_link_info(file.data, &dir) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_CRIT, ctx->log, hlv_errno,
                              hlv_de_link_info_n " \"%s\" failed",
                              file.data);
                continue;
            }

        } else if (!dir.valid_info) {
            // An entry whose metadata cannot be read, perhaps because it was deleted after being
            // listed, is logged and passed over.
            if (hlv_de_info(file.data, &dir) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_CRIT, ctx->log, hlv_errno,
                              hlv_de_info_n " \"%s\" failed", file.data);
                continue;
            }
        }

        if (hlv_de_is_file(&dir)) {

            ctx->size = hlv_de_size(&dir);
            ctx->fs_size = hlv_de_fs_size(&dir);
            ctx->access = hlv_de_access(&dir);
            ctx->mtime = hlv_de_mtime(&dir);

            if (ctx->file_handler(ctx, &file) == HLV_ABORT) {
                goto failed;
            }

        } else if (hlv_de_is_dir(&dir)) {

            ctx->access = hlv_de_access(&dir);
            ctx->mtime = hlv_de_mtime(&dir);

            // Runs before the contents are visited. HLV_DECLINED skips the directory, its contents
            // and post_tree_handler together.
            rc = ctx->pre_tree_handler(ctx, &file);

            if (rc == HLV_ABORT) {
                goto failed;
            }

            if (rc == HLV_DECLINED) {
                continue;
            }

            if (hlv_walk_tree(ctx, &file) == HLV_ABORT) {
                goto failed;
            }

            // The recursive walk may have overwritten both with values of deeper entries, so they
            // are set again for post_tree_handler.
            ctx->access = hlv_de_access(&dir);
            ctx->mtime = hlv_de_mtime(&dir);

            if (ctx->post_tree_handler(ctx, &file) == HLV_ABORT) {
                goto failed;
            }

        } else {

            if (ctx->spec_handler(ctx, &file) == HLV_ABORT) {
                goto failed;
            }
        }
    }

failed:

    rc = HLV_ABORT;

done:

    if (buf.len) {
        hlv_free(buf.data);
    }

    if (data) {
        hlv_free(data);
        ctx->data = prev;
    }

    if (hlv_close_dir(&dir) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, ctx->log, hlv_errno,
                      hlv_close_dir_n " \"%s\" failed", tree->data);
    }

    return rc;
}


// Turns a directory and up to HLV_MAX_PATH_LEVEL level widths into an hlv_path_t and registers it.
// The arguments "/var/t/", "1" and "2" give the name "/var/t", the levels 1, 2, 0 and a len of 5.
// A slot that is already filled means the directive was repeated.
char *
hlv_conf_set_path_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_int_t     level;
    hlv_str_t    *value;
    hlv_uint_t    i, n;
    hlv_path_t   *path, **slot;

    slot = hlv_conf_field<hlv_path_t *>(conf, cmd);

    if (*slot) {
        return (char *) "is duplicate";
    }

    // The memory must be zeroed: a level of 0 ends the level loops, and hlv_add_path compares data
    // pointers, which have to be null until someone sets them.
    path = hlv_pcalloc_type<hlv_path_t>(cf->pool);
    if (path == NULL) {
        return HLV_CONF_ERROR;
    }

    *slot = path;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    path->name = value[1];

    // "/var/t/" and "/var/t" have to become the same name, because hlv_add_path compares bytes.
    if (path->name.len && path->name.data[path->name.len - 1] == '/') {
        path->name.len--;
    }

    if (hlv_conf_full_name(cf->cycle, &path->name, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Used in messages; a null conf_file also marks a path built from a default.
    path->conf_file = cf->conf_file->file.name.data;
    path->line = cf->conf_file->line;

    for (i = 0, n = 2; n < cf->args->nelts; i++, n++) {

        if (i == HLV_MAX_PATH_LEVEL) {
            return (char *) "invalid value";
        }

        level = hlv_atoi(value[n].data, value[n].len);
        // 0 is refused because it would end the list of levels early.
        if (level == HLV_ERROR || level == 0) {
            return (char *) "invalid value";
        }

        path->level[i] = (size_t) level;
        path->len += level + 1;
    }

    /* the level directories take at most 10 characters of the name */
    if (path->len > 10 + i) {
        // len counts one slash per level, so len minus i is the sum of the widths: levels 2, 2 and
        // 2 give 9 against a limit of 13.
        return (char *) "invalid value";
    }

    // This may point *slot to an earlier record of the same name, so the slot and not path is what
    // counts afterwards.
    if (hlv_add_path(cf, slot) == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Completes a path that was not set: the value of the enclosing block is taken over by pointer, so
// both blocks share one record, and without one a record is built from init. The built one keeps a
// null conf_file, by which hlv_add_path knows it as a default.
char *
hlv_conf_merge_path_value(hlv_conf_t *cf, hlv_path_t **path, hlv_path_t *prev,
    hlv_path_init_t *init)
{
    hlv_uint_t  i;

    if (*path) {
        return HLV_CONF_OK;
    }

    if (prev) {
        *path = prev;
        return HLV_CONF_OK;
    }

    *path = hlv_pcalloc_type<hlv_path_t>(cf->pool);
    if (*path == NULL) {
        return HLV_CONF_ERROR;
    }

    (*path)->name = init->name;

    if (hlv_conf_full_name(cf->cycle, &(*path)->name, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    for (i = 0; i < HLV_MAX_PATH_LEVEL; i++) {
        (*path)->level[i] = init->level[i];

        if (init->level[i]) {
            (*path)->len += init->level[i] + 1;
        }
    }

    if (hlv_add_path(cf, path) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Turns arguments into mode bits: "group:rw" gives 6 << 3 = 0060, "all:r" gives 0004, and with the
// owner's default 0600 the result is 0664. An explicit "user:" drops that default, so "user:r"
// alone yields 0400. A field that no longer holds HLV_CONF_UNSET_UINT means the directive was
// repeated.
char *
hlv_conf_set_access_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    u_char      *p;
    size_t       len;
    hlv_str_t   *value;
    hlv_uint_t   i, right, shift, *access, user;

    access = hlv_conf_field<hlv_uint_t>(conf, cmd);

    if (*access != HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    *access = 0;
    user = 0600;

    for (i = 1; i < cf->args->nelts; i++) {

        p = value[i].data;
        len = value[i].len;

        if (len >= 5 && hlv_strncmp(p, "user:", 5) == 0) {
            p += 5;
            len -= 5;
            shift = 6;
            user = 0;

        } else if (len >= 6 && hlv_strncmp(p, "group:", 6) == 0) {
            p += 6;
            len -= 6;
            shift = 3;

        } else if (len >= 4 && hlv_strncmp(p, "all:", 4) == 0) {
            p += 4;
            len -= 4;
            shift = 0;

        } else {
            goto invalid;
        }

        // p and len moved past the prefix together, so the rest has to be exactly "rw" or "r"; a
        // lone "w" is refused.
        if (len == 2 && p[0] == 'r' && p[1] == 'w') {
            right = 6;

        } else if (len == 1 && p[0] == 'r') {
            right = 4;

        } else {
            goto invalid;
        }

        *access |= right << shift;
    }

    *access |= user;

    return HLV_CONF_OK;

invalid:

    // Both jumps come from inside the loop, so i still names the argument that was refused.
    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);

    return HLV_CONF_ERROR;
}


// Registers *slot in cycle->paths, or points it to the record already there under the same name,
// so that one directory has one record. Sharing is refused if the data pointers or the levels
// differ: with other levels the same file name would be looked for in another subdirectory.
hlv_int_t
hlv_add_path(hlv_conf_t *cf, hlv_path_t **slot)
{
    hlv_uint_t   i, n;
    hlv_path_t  *path, **p;

    path = *slot;

    p = (hlv_path_t **) cf->cycle->paths.elts;

    for (i = 0; i < cf->cycle->paths.nelts; i++) {

        if (p[i]->name.len != path->name.len
            || hlv_memcmp(p[i]->name.data, path->name.data, path->name.len)
               != 0)
        {
            continue;
        }

        if (p[i]->data != path->data) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the same path name \"%V\" "
                               "used in %s:%ui and",
                               &p[i]->name, p[i]->conf_file, p[i]->line);
            return HLV_ERROR;
        }

        for (n = 0; n < HLV_MAX_PATH_LEVEL; n++) {
            if (p[i]->level[n] != path->level[n]) {
                // conf_file tells a configured path from a default. A default has no position in
                // the configuration to report, so the messages give that of the earlier path or,
                // if both are defaults, none.
                if (path->conf_file == NULL) {
                    if (p[i]->conf_file == NULL) {
                        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                                      "the default path name \"%V\" has "
                                      "the same name as another default path, "
                                      "but the different levels, you need to "
                                      "redefine one of them in http section",
                                      &p[i]->name);
                        return HLV_ERROR;
                    }

                    hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                                  "the path name \"%V\" in %s:%ui has "
                                  "the same name as default path, but "
                                  "the different levels, you need to "
                                  "define default path in http section",
                                  &p[i]->name, p[i]->conf_file, p[i]->line);
                    return HLV_ERROR;
                }

                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "the same path name \"%V\" in %s:%ui "
                                   "has the different levels than",
                                   &p[i]->name, p[i]->conf_file, p[i]->line);
                return HLV_ERROR;
            }

            // Both lists end here, as the levels were just found equal.
            if (p[i]->level[n] == 0) {
                break;
            }
        }

        *slot = p[i];

        return HLV_OK;
    }

    p = hlv_array_push_type<hlv_path_t *>(&cf->cycle->paths);
    if (p == NULL) {
        return HLV_ERROR;
    }

    *p = path;

    return HLV_OK;
}


// Creates the registered directories and, if a user is given, makes that user the owner with read,
// write and search rights. An existing directory passes, so the call can be repeated. Just the
// last component of a name is created, so its parent must exist. The first failure ends the call
// and leaves the paths after it untouched.
hlv_int_t
hlv_create_paths(hlv_cycle_t *cycle, hlv_uid_t user)
{
    hlv_err_t         err;
    hlv_uint_t        i;
    hlv_path_t      **path;
    hlv_file_info_t   fi;

    path = (hlv_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {

        if (hlv_create_dir(path[i]->name.data, 0700) == HLV_FILE_ERROR) {
            err = hlv_errno;
            if (err != HLV_EEXIST) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, err,
                              hlv_create_dir_n " \"%s\" failed",
                              path[i]->name.data);
                return HLV_ERROR;
            }
        }

        // No user was given: owner and mode stay as they are.
        if (user == (hlv_uid_t) HLV_CONF_UNSET_UINT) {
            continue;
        }

        if (hlv_file_info(path[i]->name.data, &fi) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          hlv_file_info_n " \"%s\" failed",
                          path[i]->name.data);
            return HLV_ERROR;
        }

        if (fi.st_uid != user) {
            if (chown((const char *) path[i]->name.data, user, -1) == -1) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                              "chown(\"%s\", %d) failed",
                              path[i]->name.data, user);
                return HLV_ERROR;
            }
        }

        // The owner's bits are added to those present: 0550 becomes 0750. The mask 07777 removes
        // the file type, which st_mode carries too.
        if ((fi.st_mode & (S_IRUSR|S_IWUSR|S_IXUSR))
            != (S_IRUSR|S_IWUSR|S_IXUSR))
        {
            if (hlv_change_file_access(path[i]->name.data,
                                       (fi.st_mode & 07777)
                                       | S_IRUSR|S_IWUSR|S_IXUSR)
                == HLV_FILE_ERROR)
            {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                              hlv_change_file_access_n " \"%s\" failed",
                              path[i]->name.data);
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}
