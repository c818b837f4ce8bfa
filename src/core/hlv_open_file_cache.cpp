/*
 * Opens or checks a file by name and shares the result among the requests that use it. An entry
 * sits in a red-black tree, searched by name hash and name, and in a queue ordered by last use,
 * which picks what to evict. hlv_open_cached_file() finds or makes the entry and counts the
 * request as a user; a pool cleanup gives that use back. An entry taken out of the tree while in
 * use is marked with close, and its last user frees it. The tree, the queue, current, last and
 * memory must change together.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/*
 * A worker-private cache of open descriptors, file metadata and open
 * errors.  Epoll gives no change notification for files, so an entry is
 * trusted only for the caller's "valid" time.
 */

#define HLV_MIN_READ_AHEAD  (128 * 1024)

#define HLV_FILE_SEARCH     (O_PATH|O_RDONLY)


static void hlv_open_file_cache_cleanup(void *data);
static hlv_fd_t hlv_openat_file_owner(hlv_fd_t at_fd, const u_char *name,
    hlv_int_t mode, hlv_int_t create, hlv_int_t access, hlv_log_t *log);
static hlv_fd_t hlv_openat_dir_nofollow(hlv_fd_t at_fd, const u_char *name);
static hlv_int_t hlv_file_o_path_info(hlv_fd_t fd, hlv_file_info_t *fi,
    hlv_log_t *log);
static hlv_fd_t hlv_open_file_wrapper(hlv_str_t *name,
    hlv_open_file_info_t *of, hlv_int_t mode, hlv_int_t create,
    hlv_int_t access, hlv_log_t *log);
static hlv_int_t hlv_file_info_wrapper(hlv_str_t *name,
    hlv_open_file_info_t *of, hlv_file_info_t *fi, hlv_log_t *log);
static hlv_int_t hlv_open_and_stat_file(hlv_str_t *name,
    hlv_open_file_info_t *of, hlv_log_t *log);
static void hlv_open_file_fill(hlv_open_file_info_t *of, hlv_file_info_t *fi);
static void hlv_open_file_cleanup(void *data);
static void hlv_close_cached_file(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file, hlv_uint_t min_uses, hlv_log_t *log);
static void hlv_free_cached_file(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file);
static void hlv_open_file_take_data(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file, hlv_open_file_info_t *of, hlv_log_t *log);
static hlv_open_file_data_t *hlv_open_file_data_create(
    hlv_open_file_cache_t *cache, hlv_cached_open_file_t *file,
    size_t head, hlv_log_t *log);
static void hlv_open_file_drop_data(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file);
static void hlv_open_file_data_release(hlv_open_file_data_t *d);
static void hlv_expire_old_cached_files(hlv_open_file_cache_t *cache,
    hlv_uint_t n, hlv_log_t *log);
static void hlv_open_file_cache_remove(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file);
static void hlv_open_file_cache_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
static hlv_cached_open_file_t *hlv_open_file_lookup(
    hlv_open_file_cache_t *cache, hlv_str_t *name, uint32_t hash);


// Makes an empty cache in the pool and registers a cleanup that empties it when the pool is
// destroyed. max bounds the number of entries; inactive is the time without use after which one
// may be dropped. Returns NULL when the pool is out of memory.
hlv_open_file_cache_t *
hlv_open_file_cache_init(hlv_pool_t *pool, hlv_uint_t max, time_t inactive)
{
    hlv_pool_cleanup_t     *cln;
    hlv_open_file_cache_t  *cache;

    cache = hlv_palloc_type<hlv_open_file_cache_t>(pool);
    if (cache == NULL) {
        return NULL;
    }

    hlv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    hlv_open_file_cache_rbtree_insert_value);

    hlv_queue_init(&cache->expire_queue);

    cache->current = 0;
    cache->max = max;
    cache->inactive = inactive;
    cache->memory = 0;
    cache->last = NULL;

    cln = hlv_pool_cleanup_add(pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = hlv_open_file_cache_cleanup;
    cln->data = cache;

    return cache;
}


// The loop ends because each entry is unlinked from the queue before it is freed. What is still
// counted afterwards was in the tree but not in the queue, and the two alerts report it.
static void
hlv_open_file_cache_cleanup(void *data)
{
    hlv_open_file_cache_t  *cache = (hlv_open_file_cache_t *) data;

    hlv_queue_t             *q;
    hlv_log_t               *log;
    hlv_cached_open_file_t  *file;

    log = hlv_cycle->log;

    for ( ;; ) {

        if (hlv_queue_empty(&cache->expire_queue)) {
            break;
        }

        q = hlv_queue_last(&cache->expire_queue);

        file = hlv_queue_data(q, hlv_cached_open_file_t, queue);

        hlv_queue_remove(q);

        hlv_open_file_cache_remove(cache, file);

        // A cached error or a directory has no descriptor to close and is freed directly. For a
        // file, close and a zero count make hlv_close_cached_file() close the descriptor and free
        // the entry at once, whatever the count was.
        if (!file->err && !file->is_dir) {
            file->close = 1;
            file->count = 0;
            hlv_close_cached_file(cache, file, 0, log);

        } else {
            hlv_free_cached_file(cache, file);
        }
    }

    if (cache->current) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "%ui items still left in open file cache",
                      cache->current);
    }

    if (cache->rbtree.root != cache->rbtree.sentinel) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "rbtree still is not empty in open file cache");
    }
}


// Fills of with the descriptor and metadata of name. HLV_ERROR with of->err set is an open error,
// fresh or cached; with of->err at zero it is an internal failure such as lack of memory. The
// descriptor belongs to the cache or to the pool cleanup, so the caller must not close it.
// name->data must end with a zero byte, since it is passed on as a C string.
hlv_int_t
hlv_open_cached_file(hlv_open_file_cache_t *cache, hlv_str_t *name,
    hlv_open_file_info_t *of, hlv_pool_t *pool)
{
    time_t                          now;
    uint32_t                        hash;
    hlv_int_t                       rc;
    hlv_file_info_t                 fi;
    hlv_pool_cleanup_t             *cln;
    hlv_cached_open_file_t         *file;
    hlv_pool_cleanup_file_t        *clnf;
    hlv_open_file_cache_cleanup_t  *ofcln;

    of->fd = HLV_INVALID_FILE;
    of->err = 0;

    if (cache == NULL) {

        if (of->test_only) {

            if (hlv_file_info_wrapper(name, of, &fi, pool->log)
                == HLV_FILE_ERROR)
            {
                return HLV_ERROR;
            }

            hlv_open_file_fill(of, &fi);

            return HLV_OK;
        }

        cln = hlv_pool_cleanup_add(pool, sizeof(hlv_pool_cleanup_file_t));
        if (cln == NULL) {
            return HLV_ERROR;
        }

        rc = hlv_open_and_stat_file(name, of, pool->log);

        if (rc == HLV_OK && !of->is_dir) {
            cln->handler = hlv_pool_cleanup_file;
            clnf = (hlv_pool_cleanup_file_t *) cln->data;

            clnf->fd = of->fd;
            clnf->name = name->data;
            clnf->log = pool->log;
        }

        return rc;
    }

    // Reserved before anything is opened, so that a lack of memory here leaves no descriptor or
    // count to give back.
    cln = hlv_pool_cleanup_add(pool, sizeof(hlv_open_file_cache_cleanup_t));
    if (cln == NULL) {
        return HLV_ERROR;
    }

    now = hlv_time();

    /* a name asked again, as a busy file is: no hash of it, no search */

    file = cache->last;

    // hlv_strncmp() alone would also accept a longer cached name: "/a/b" asked after "/a/bc"
    // matches in four bytes, and the check for the ending zero turns it away. The hash is still
    // needed, for a replaced entry is created anew under it.
    if (file && hlv_strncmp(file->name, name->data, name->len) == 0
        && file->name[name->len] == '\0')
    {
        hash = (uint32_t) file->node.key;

    } else {
        hash = hlv_crc32_long(name->data, name->len);
        file = hlv_open_file_lookup(cache, name, hash);
    }

    if (file) {

        file->uses++;

        // Unlinked for the whole of the work below: found puts it back at the head, while the
        // failed and replaced paths leave it out, as hlv_open_file_cache_remove() touches only the
        // tree.
        hlv_queue_remove(&file->queue);

        if (file->fd == HLV_INVALID_FILE && file->err == 0 && !file->is_dir) {

            /* it was not used often enough to be kept open */

            rc = hlv_open_and_stat_file(name, of, pool->log);

            // An open error is stored only when the caller asked for errors to be cached. A
            // failure that left of->err at zero, such as one of hlv_fd_info(), is not stored at
            // all.
            if (rc != HLV_OK && (of->err == 0 || !of->errors)) {
                goto failed;
            }

            goto update;
        }

        // The entry serves only if it is fresh and was opened under the same symlink rules. With
        // valid at 60, an entry created at 100 is used until 159 and checked again at 160. A
        // caller that passes a non-zero uniq accepts only an entry with that uniq.
        if ((of->uniq == 0 || of->uniq == file->uniq)
            && now - file->created < of->valid
            && file->disable_symlinks == of->disable_symlinks
            && file->disable_symlinks_from == of->disable_symlinks_from)
        {
            if (file->err == 0) {

                of->fd = file->fd;
                of->uniq = file->uniq;
                of->mtime = file->mtime;
                of->size = file->size;
                of->fs_size = file->fs_size;

                of->is_dir = file->is_dir;
                of->is_file = file->is_file;
                of->is_link = file->is_link;
                of->is_exec = file->is_exec;
                of->is_directio = file->is_directio;

                // Each use counted here is given back by hlv_open_file_cleanup(). A directory has
                // no descriptor and gets no cleanup, so counting it would leave it in use for
                // good.
                if (!file->is_dir) {
                    file->count++;
                }

            } else {
                of->err = file->err;
                of->failed = file->disable_symlinks ? (char *) "openat()"
                                                    : (char *) "open()";
            }

            goto found;
        }

        /* the entry has expired: check the name again */

        if (file->is_dir) {
            of->test_dir = 1;
        }

        // Handing over the old descriptor and uniq lets hlv_open_and_stat_file() keep them if the
        // name still leads to the same file. On failure it sets of->fd to invalid, so the old
        // descriptor is not closed twice under failed.
        of->fd = file->fd;
        of->uniq = file->uniq;

        rc = hlv_open_and_stat_file(name, of, pool->log);

        if (rc != HLV_OK && (of->err == 0 || !of->errors)) {
            goto failed;
        }

        if (of->is_dir) {

            if (file->is_dir || file->err) {
                goto update;
            }

            /* a file became a directory */

        } else if (of->err == 0) {  /* a file */

            if (file->is_dir || file->err) {
                goto update;
            }

            // A stat by name was enough here, and that does not set is_directio, so the flag of
            // the kept descriptor is carried over.
            if (of->uniq == file->uniq) {

                /* the same file: its descriptor is kept */

                of->is_directio = file->is_directio;
                goto update;
            }

            /* the file was replaced */

        } else {  /* an error to cache */

            if (file->err || file->is_dir) {
                goto update;
            }

            /* the file was removed or cannot be opened any more */
        }

        // Nobody uses the old descriptor, and update is about to overwrite file->fd, so it has to
        // be closed now or it would leak.
        if (file->count == 0) {

            if (hlv_close_file(file->fd) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_ALERT, pool->log, hlv_errno,
                              hlv_close_file_n " \"%s\" failed", file->name);
            }

            goto update;
        }

        /* requests still use the old descriptor: the last one frees it */

        hlv_open_file_cache_remove(cache, file);

        // Out of the tree and the queue, the old entry lives on only through its users' cleanups;
        // close tells hlv_close_cached_file() to free it when count falls to zero.
        file->close = 1;

        /* the failure path must not remove the old entry a second time */
        file = NULL;

        goto create;
    }

    /* not found */

    rc = hlv_open_and_stat_file(name, of, pool->log);

    if (rc != HLV_OK && (of->err == 0 || !of->errors)) {
        goto failed;
    }

create:

    if (cache->current >= cache->max) {
        hlv_expire_old_cached_files(cache, 0, pool->log);
    }

    file = (hlv_cached_open_file_t *) hlv_alloc(sizeof(hlv_cached_open_file_t),
                                                pool->log);

    if (file == NULL) {
        goto failed;
    }

    file->name = (u_char *) hlv_alloc(name->len + 1, pool->log);

    if (file->name == NULL) {
        hlv_free(file);
        file = NULL;
        goto failed;
    }

    hlv_cpystrn(file->name, name->data, name->len + 1);

    file->node.key = hash;

    // The key and the name must be in place first, since the tree orders by both.
    hlv_rbtree_insert(&cache->rbtree, &file->node);

    cache->current++;

    file->uses = 1;
    file->count = 0;
    file->use_event = 0;
    file->event = NULL;
    file->data = NULL;

update:

    /* the texts and bytes of what the name was are not its any more */

    if (file->data
        && (of->err || of->uniq != file->data->uniq
            || of->mtime != file->data->mtime || of->size != file->data->size))
    {
        hlv_open_file_drop_data(cache, file);
    }

    file->fd = of->fd;
    file->err = of->err;
    file->disable_symlinks = of->disable_symlinks;
    file->disable_symlinks_from = of->disable_symlinks_from;

    if (of->err == 0) {
        file->uniq = of->uniq;
        file->mtime = of->mtime;
        file->size = of->size;
        file->fs_size = of->fs_size;

        file->close = 0;

        file->is_dir = of->is_dir;
        file->is_file = of->is_file;
        file->is_link = of->is_link;
        file->is_exec = of->is_exec;
        file->is_directio = of->is_directio;

        if (!of->is_dir) {
            file->count++;
        }
    }

    // Only a real check of the name moves created; a hit moves just accessed, so steady use cannot
    // keep old metadata past valid.
    file->created = now;

found:

    file->accessed = now;
    cache->last = file;

    hlv_queue_insert_head(&cache->expire_queue, &file->queue);

    if (of->err == 0) {

        if (!of->is_dir) {
            // of->data is copied into the cleanup even when nothing is taken here, so the caller
            // must come in with it NULL.
            if (of->want_data) {
                hlv_open_file_take_data(cache, file, of, pool->log);
            }

            cln->handler = hlv_open_file_cleanup;
            ofcln = (hlv_open_file_cache_cleanup_t *) cln->data;

            ofcln->cache = cache;
            ofcln->file = file;
            ofcln->min_uses = of->min_uses;
            ofcln->log = pool->log;
            ofcln->data = of->data;
        }

        return HLV_OK;
    }

    return HLV_ERROR;

failed:

    // A known entry that could not be checked again is dropped from the tree; it is already off
    // the queue. With users left it stays allocated until the last cleanup sees close.
    if (file) {
        hlv_open_file_cache_remove(cache, file);

        if (file->count == 0) {

            if (file->fd != HLV_INVALID_FILE) {
                if (hlv_close_file(file->fd) == HLV_FILE_ERROR) {
                    hlv_log_error(HLV_LOG_ALERT, pool->log, hlv_errno,
                                  hlv_close_file_n " \"%s\" failed",
                                  file->name);
                }
            }

            hlv_free_cached_file(cache, file);

        } else {
            file->close = 1;
        }
    }

    // Still valid only when the file was opened but memory for its entry ran out.
    if (of->fd != HLV_INVALID_FILE) {
        if (hlv_close_file(of->fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, pool->log, hlv_errno,
                          hlv_close_file_n " \"%V\" failed", name);
        }

        of->fd = HLV_INVALID_FILE;
    }

    return HLV_ERROR;
}


/* opens a name and fails with ELOOP when the link and its target differ in owner */

static hlv_fd_t
hlv_openat_file_owner(hlv_fd_t at_fd, const u_char *name, hlv_int_t mode,
    hlv_int_t create, hlv_int_t access, hlv_log_t *log)
{
    hlv_fd_t         fd;
    hlv_err_t        err;
    hlv_file_info_t  fi, atfi;

    // The open follows links, then the name itself is examined without following. For a plain file
    // both give the same owner; a link owned by 1000 to a file owned by 0 is refused with ELOOP.
    fd = openat(at_fd, (const char *) name, (int) (mode | create), (mode_t) access);

    if (fd == HLV_INVALID_FILE) {
        return HLV_INVALID_FILE;
    }

    if (fstatat(at_fd, (const char *) name, &atfi, AT_SYMLINK_NOFOLLOW)
        == -1)
    {
        // Saved because closing the descriptor below may change errno, which is what the caller
        // reads.
        err = hlv_errno;
        goto failed;
    }

    if (hlv_file_o_path_info(fd, &fi, log) == HLV_ERROR) {
        err = hlv_errno;
        goto failed;
    }

    if (fi.st_uid != atfi.st_uid) {
        err = HLV_ELOOP;
        goto failed;
    }

    return fd;

failed:

    if (hlv_close_file(fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", name);
    }

    hlv_set_errno(err);

    return HLV_INVALID_FILE;
}


/*
 * A search-only open does not refuse a symbolic link, it opens the link
 * itself; with O_DIRECTORY it fails with ENOTDIR, which is told apart
 * from a plain file only on that failure.
 */

static hlv_fd_t
hlv_openat_dir_nofollow(hlv_fd_t at_fd, const u_char *name)
{
    hlv_fd_t         fd;
    hlv_file_info_t  fi;

    fd = openat(at_fd, (const char *) name,
                HLV_FILE_SEARCH|HLV_FILE_NONBLOCK|O_NOFOLLOW|O_DIRECTORY);

    if (fd == HLV_INVALID_FILE && hlv_errno == HLV_ENOTDIR
        && fstatat(at_fd, (const char *) name, &fi, AT_SYMLINK_NOFOLLOW) == 0
        && hlv_is_link(&fi))
    {
        hlv_set_errno(HLV_ELOOP);
    }

    return fd;
}


static hlv_int_t
hlv_file_o_path_info(hlv_fd_t fd, hlv_file_info_t *fi, hlv_log_t *log)
{
    static hlv_uint_t  use_fstat = 1;

    /*
     * some kernels refuse fstat() on an O_PATH descriptor with EBADF;
     * fstatat() with an empty name does the same there
     */

    if (use_fstat) {
        if (hlv_fd_info(fd, fi) != HLV_FILE_ERROR) {
            return HLV_OK;
        }

        if (hlv_errno != HLV_EBADF) {
            return HLV_ERROR;
        }

        hlv_log_error(HLV_LOG_NOTICE, log, 0,
                      "fstat(O_PATH) failed with EBADF, "
                      "switching to fstatat(AT_EMPTY_PATH)");

        // Static and never set back: the rest of this process goes straight to fstatat() and the
        // notice is not repeated.
        use_fstat = 0;
    }

    if (fstatat(fd, "", fi, AT_EMPTY_PATH) != HLV_FILE_ERROR) {
        return HLV_OK;
    }

    return HLV_ERROR;
}


// Opens name under the symlink rules. With the checks off this is one plain open. Otherwise the
// path is walked a directory at a time: for "/a/b/c" it opens "/", then "a" from there, then "b",
// and last "c" with the caller's mode, so each component is checked on its own. Slashes are
// overwritten with zero bytes during the walk and put back, so name->data must be writable. On
// failure of->err and of->failed are set.
static hlv_fd_t
hlv_open_file_wrapper(hlv_str_t *name, hlv_open_file_info_t *of,
    hlv_int_t mode, hlv_int_t create, hlv_int_t access, hlv_log_t *log)
{
    u_char     *p, *cp, *end;
    hlv_fd_t    fd, at_fd;
    hlv_str_t   at_name;

    if (of->disable_symlinks == HLV_DISABLE_SYMLINKS_OFF) {
        fd = hlv_open_file(name->data, mode, create, access);

        if (fd == HLV_INVALID_FILE) {
            of->err = hlv_errno;
            of->failed = (char *) hlv_open_file_n;
            return HLV_INVALID_FILE;
        }

        return fd;
    }

    p = name->data;
    end = p + name->len;

    at_name = *name;

    if (of->disable_symlinks_from) {

        // The first disable_symlinks_from bytes are opened with links followed. For "/var/www/x"
        // and 4 that is "/var", and the walk starts at "www/x". The offset must fall on a slash,
        // because one is written back there.
        cp = p + of->disable_symlinks_from;

        *cp = '\0';

        at_fd = hlv_open_file(p, HLV_FILE_SEARCH|HLV_FILE_NONBLOCK,
                              HLV_FILE_OPEN, 0);

        *cp = '/';

        if (at_fd == HLV_INVALID_FILE) {
            of->err = hlv_errno;
            of->failed = (char *) hlv_open_file_n;
            return HLV_INVALID_FILE;
        }

        at_name.len = of->disable_symlinks_from;
        p = cp + 1;

    } else if (*p == '/') {

        at_fd = hlv_open_file("/", HLV_FILE_SEARCH|HLV_FILE_NONBLOCK,
                              HLV_FILE_OPEN, 0);

        if (at_fd == HLV_INVALID_FILE) {
            of->err = hlv_errno;
            of->failed = (char *) "openat()";
            return HLV_INVALID_FILE;
        }

        at_name.len = 1;
        p++;

    } else {
        at_fd = AT_FDCWD;
    }

    for ( ;; ) {
        cp = hlv_strlchr(p, end, '/');
        if (cp == NULL) {
            break;
        }

        if (cp == p) {
            p++;
            continue;
        }

        *cp = '\0';

        if (of->disable_symlinks == HLV_DISABLE_SYMLINKS_NOTOWNER) {
            fd = hlv_openat_file_owner(at_fd, p,
                                       HLV_FILE_SEARCH|HLV_FILE_NONBLOCK,
                                       HLV_FILE_OPEN, 0, log);

        } else {
            fd = hlv_openat_dir_nofollow(at_fd, p);
        }

        *cp = '/';

        if (fd == HLV_INVALID_FILE) {
            of->err = hlv_errno;
            of->failed = (char *) "openat()";
            goto failed;
        }

        if (at_fd != AT_FDCWD && hlv_close_file(at_fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          hlv_close_file_n " \"%V\" failed", &at_name);
        }

        p = cp + 1;
        at_fd = fd;
        // at_name shares the bytes of name and only its length moves, so a log line names the
        // directory at_fd stands for: for "/a/b/c" a length of 2 gives "/a".
        at_name.len = cp - at_name.data;
    }

    if (p == end) {

        /* a name that ends in '/' is the directory itself */

        fd = openat(at_fd, ".", (int) (mode | create), (mode_t) access);
        goto done;
    }

    // hlv_openat_file_owner() compares owners after the open, when a creation or truncation would
    // already have happened. With those flags the open uses O_NOFOLLOW instead, which refuses any
    // link in the last component.
    if (of->disable_symlinks == HLV_DISABLE_SYMLINKS_NOTOWNER
        && !(create & (O_CREAT|O_TRUNC)))
    {
        fd = hlv_openat_file_owner(at_fd, p, mode, create, access, log);

    } else {
        fd = openat(at_fd, (const char *) p, (int) (mode | create | O_NOFOLLOW),
                    (mode_t) access);
    }

done:

    if (fd == HLV_INVALID_FILE) {
        of->err = hlv_errno;
        of->failed = (char *) "openat()";
    }

// Success comes through here too: the last parent directory is closed on both paths, and fd is
// returned as it stands.
failed:

    if (at_fd != AT_FDCWD && hlv_close_file(at_fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_close_file_n " \"%V\" failed", &at_name);
    }

    return fd;
}


// Gets the metadata of name without leaving a descriptor open. Under symlink rules a plain stat
// would follow links unchecked, so the name is opened through the walk, examined by descriptor and
// closed. HLV_FILE_ERROR comes with of->err set.
static hlv_int_t
hlv_file_info_wrapper(hlv_str_t *name, hlv_open_file_info_t *of,
    hlv_file_info_t *fi, hlv_log_t *log)
{
    hlv_int_t  rc;
    hlv_fd_t   fd;

    if (of->disable_symlinks == HLV_DISABLE_SYMLINKS_OFF) {

        rc = hlv_file_info(name->data, fi);

        if (rc == HLV_FILE_ERROR) {
            of->err = hlv_errno;
            of->failed = (char *) hlv_file_info_n;
            return HLV_FILE_ERROR;
        }

        return rc;
    }

    fd = hlv_open_file_wrapper(name, of, HLV_FILE_SEARCH|HLV_FILE_NONBLOCK,
                               HLV_FILE_OPEN, 0, log);

    if (fd == HLV_INVALID_FILE) {
        return HLV_FILE_ERROR;
    }

    rc = hlv_file_o_path_info(fd, fi, log);

    if (rc == HLV_ERROR) {
        of->err = hlv_errno;
        of->failed = (char *) hlv_fd_info_n;
        rc = HLV_FILE_ERROR;
    }

    if (hlv_close_file(fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_close_file_n " \"%V\" failed", name);
    }

    return rc;
}


// Brings of up to date with what name leads to now. A valid of->fd on entry is the descriptor of a
// cached file: if the uniq found by name is the same it stays, otherwise the name is opened and
// of->fd replaced, while closing the old one is left to hlv_open_cached_file().
static hlv_int_t
hlv_open_and_stat_file(hlv_str_t *name, hlv_open_file_info_t *of,
    hlv_log_t *log)
{
    hlv_fd_t         fd;
    hlv_file_info_t  fi;

    if (of->fd != HLV_INVALID_FILE) {

        if (hlv_file_info_wrapper(name, of, &fi, log) == HLV_FILE_ERROR) {
            of->fd = HLV_INVALID_FILE;
            return HLV_ERROR;
        }

        if (of->uniq == hlv_file_uniq(&fi)) {
            goto done;
        }

    } else if (of->test_dir) {

        if (hlv_file_info_wrapper(name, of, &fi, log) == HLV_FILE_ERROR) {
            of->fd = HLV_INVALID_FILE;
            return HLV_ERROR;
        }

        if (hlv_is_dir(&fi)) {
            goto done;
        }
    }

    if (!of->log) {

        /* non-blocking, so that a FIFO does not hang the worker */

        fd = hlv_open_file_wrapper(name, of, HLV_FILE_RDONLY|HLV_FILE_NONBLOCK,
                                   HLV_FILE_OPEN, 0, log);

    } else {
        fd = hlv_open_file_wrapper(name, of, HLV_FILE_APPEND,
                                   HLV_FILE_CREATE_OR_OPEN,
                                   HLV_FILE_DEFAULT_ACCESS, log);
    }

    if (fd == HLV_INVALID_FILE) {
        of->fd = HLV_INVALID_FILE;
        return HLV_ERROR;
    }

    if (hlv_fd_info(fd, &fi) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, log, hlv_errno,
                      hlv_fd_info_n " \"%V\" failed", name);

        if (hlv_close_file(fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          hlv_close_file_n " \"%V\" failed", name);
        }

        of->fd = HLV_INVALID_FILE;

        return HLV_ERROR;
    }

    // A directory is reported by metadata alone: is_dir goes with an invalid fd, which the callers
    // rely on when they skip the count and the cleanup.
    if (hlv_is_dir(&fi)) {
        if (hlv_close_file(fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          hlv_close_file_n " \"%V\" failed", name);
        }

        of->fd = HLV_INVALID_FILE;

    } else {
        of->fd = fd;

        if (of->read_ahead && hlv_file_size(&fi) > HLV_MIN_READ_AHEAD) {
            if (hlv_read_ahead(fd, of->read_ahead) == HLV_ERROR) {
                hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                              hlv_read_ahead_n " \"%V\" failed", name);
            }
        }

        // Direct I/O starts at a size threshold: with directio at 1048576, a file of exactly that
        // size gets it and one a byte shorter does not. A failure is only logged, and the open
        // still succeeds.
        if (of->directio <= hlv_file_size(&fi)) {
            if (hlv_directio_on(fd) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                              hlv_directio_on_n " \"%V\" failed", name);

            } else {
                of->is_directio = 1;
            }
        }
    }

done:

    hlv_open_file_fill(of, &fi);

    return HLV_OK;
}


static void
hlv_open_file_fill(hlv_open_file_info_t *of, hlv_file_info_t *fi)
{
    off_t  blocks;

    of->uniq = hlv_file_uniq(fi);
    of->mtime = hlv_file_mtime(fi);
    of->size = hlv_file_size(fi);

    /*
     * space taken far beyond the size (preallocated, not yet written)
     * is not counted as the file's own
     */

    blocks = (off_t) fi->st_blocks * 512;

    // With size 10000, 24 blocks and st_blksize 4096, blocks is 12288; the excess of 2288 is below
    // 32768, so fs_size is 12288. With size 1000 and 2048 blocks the excess is over a million and
    // fs_size stays 1000. A sparse file, with less space than size, also reports its size.
    of->fs_size = (blocks > of->size
                   && blocks - of->size < 8 * (off_t) fi->st_blksize)
                  ? blocks : of->size;

    of->is_dir = hlv_is_dir(fi);
    of->is_file = hlv_is_file(fi);
    of->is_link = hlv_is_link(fi);
    of->is_exec = hlv_is_exec(fi);
}


// Runs from the request's pool and gives back its one use. hlv_close_cached_file() may free the
// entry, so c->file is not touched after it; c->data is still valid there because the request
// holds its own reference.
static void
hlv_open_file_cleanup(void *data)
{
    hlv_open_file_cache_cleanup_t  *c = (hlv_open_file_cache_cleanup_t *) data;

    c->file->count--;

    hlv_close_cached_file(c->cache, c->file, c->min_uses, c->log);

    if (c->data) {
        hlv_open_file_data_release(c->data);
    }

    /* drop one or two inactive entries */

    hlv_expire_old_cached_files(c->cache, 1, c->log);
}


// Decides what becomes of an entry after a use ends; count must be lowered before the call. An
// entry still in the cache moves to the head of the queue and keeps its descriptor if others use
// it or it has reached min_uses. One marked close is off the queue already and is freed once count
// is zero.
static void
hlv_close_cached_file(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file, hlv_uint_t min_uses, hlv_log_t *log)
{
    if (!file->close) {

        file->accessed = hlv_time();

        hlv_queue_remove(&file->queue);

        hlv_queue_insert_head(&cache->expire_queue, &file->queue);

        // With min_uses at 2, the first request leaves uses at 1 and its descriptor is closed
        // below; the second opens the file again, brings uses to 2, and the descriptor stays.
        if (file->uses >= min_uses || file->count) {
            return;
        }
    }

    if (file->count) {
        return;
    }

    if (file->fd != HLV_INVALID_FILE) {

        if (hlv_close_file(file->fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          hlv_close_file_n " \"%s\" failed", file->name);
        }

        file->fd = HLV_INVALID_FILE;

        /* read again when the name is next opened */
        hlv_open_file_drop_data(cache, file);
    }

    if (!file->close) {
        return;
    }

    hlv_free_cached_file(cache, file);
}


// Expects an entry that is out of the tree and the queue and has no open descriptor, for it only
// releases memory.
static void
hlv_free_cached_file(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file)
{
    hlv_open_file_drop_data(cache, file);

    hlv_free(file->name);
    hlv_free(file);
}


/* the entry's texts and bytes for one more request, built when missing */

static void
hlv_open_file_take_data(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file, hlv_open_file_info_t *of, hlv_log_t *log)
{
    hlv_open_file_data_t  *d;

    d = file->data;

    // The first request to ask builds the data for everyone, with its own want_head; later ones
    // share it as it is. If it cannot be built, of->data is left alone and the open still
    // succeeds.
    if (d == NULL) {
        if (!file->is_file || file->fd == HLV_INVALID_FILE
            || file->is_directio)
        {
            return;
        }

        d = hlv_open_file_data_create(cache, file, of->want_head, log);
        if (d == NULL) {
            return;
        }

        file->data = d;
        cache->memory += d->len;
    }

    d->refs++;
    of->data = d;
}


static hlv_open_file_data_t *
hlv_open_file_data_create(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file, size_t head, hlv_log_t *log)
{
    u_char                *p;
    size_t                 len, held;
    ssize_t                n;
    hlv_file_t             f;
    hlv_open_file_data_t  *d;

    // A small file, or one shorter than head, is held whole; of a larger one only the first head
    // bytes are.
    held = (file->size <= HLV_OPEN_FILE_MEMORY_MAX
            || (off_t) head > file->size)
           ? (size_t) file->size : head;

    // Over the bound only the texts are made; they are not counted in cache->memory, which covers
    // held and kept bytes.
    if (cache->memory + held > HLV_OPEN_FILE_MEMORY_TOTAL) {
        held = 0;
    }

    // One allocation holds the struct, the file bytes, the date, the etag and the length text in
    // that order, so a single free drops them all. The 3 is for the two quotes and the dash of the
    // etag. The texts carry their lengths, so no room is set aside for an ending zero.
    len = sizeof(hlv_open_file_data_t)
          + sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1
          + HLV_TIME_T_LEN + HLV_OFF_T_LEN + 3
          + HLV_OFF_T_LEN
          + held;

    d = (hlv_open_file_data_t *) hlv_alloc(len, log);
    if (d == NULL) {
        return NULL;
    }

    d->refs = 1;
    d->uniq = file->uniq;
    d->mtime = file->mtime;
    d->size = file->size;
    d->data = NULL;
    d->len = 0;
    d->tag = 0;
    d->kept = NULL;
    d->kept_len = 0;
    d->cache = cache;

    p = (u_char *) (d + 1);

    if (held) {
        d->data = p;
        p += held;

        hlv_memzero(&f, sizeof(hlv_file_t));
        f.fd = file->fd;
        f.name.data = file->name;
        f.name.len = hlv_strlen(file->name);
        f.log = log;

        n = hlv_read_file(&f, d->data, held, 0);

        if (n != (ssize_t) held) {

            /* it changed under us: sent from the file as it is then */

            hlv_free(d);
            return NULL;
        }

        d->len = held;
    }

    d->last_modified.data = p;
    p = hlv_http_time(p, file->mtime);
    d->last_modified.len = p - d->last_modified.data;

    d->etag.data = p;
    *p++ = '"';
    p = hlv_write_int(p, file->mtime, 1);
    *p++ = '-';
    p = hlv_write_int(p, file->size, 1);
    *p++ = '"';
    d->etag.len = p - d->etag.data;

    d->content_length.data = p;
    p = hlv_write_int(p, file->size, 0);
    d->content_length.len = p - d->content_length.data;

    return d;
}


// Parts the entry from its data: the bytes leave cache->memory now, even if a request goes on
// reading them, and a NULL d->cache stops hlv_open_file_data_keep() from charging more. The memory
// itself goes with the last reference.
static void
hlv_open_file_drop_data(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file)
{
    hlv_open_file_data_t  *d;

    d = file->data;

    if (d == NULL) {
        return;
    }

    cache->memory -= d->len + d->kept_len;

    file->data = NULL;
    d->cache = NULL;

    hlv_open_file_data_release(d);
}


// The kept form is freed with the data, so whoever filled it must not free it.
static void
hlv_open_file_data_release(hlv_open_file_data_t *d)
{
    if (--d->refs == 0) {
        if (d->kept) {
            hlv_free(d->kept);
        }

        hlv_free(d);
    }
}


/*
 * Room for the one form of the held bytes a caller keeps with them; NULL
 * when one is kept already, the data is no longer its entry's, or the
 * cache's memory would pass its bound.
 */
void *
hlv_open_file_data_keep(hlv_open_file_data_t *d, size_t len, hlv_log_t *log)
{
    hlv_open_file_cache_t  *cache = d->cache;

    if (d->kept || cache == NULL
        || cache->memory + len > HLV_OPEN_FILE_MEMORY_TOTAL)
    {
        return NULL;
    }

    d->kept = hlv_alloc(len, log);
    if (d->kept == NULL) {
        return NULL;
    }

    // Recorded so that hlv_open_file_drop_data() can take exactly this much off cache->memory
    // again.
    d->kept_len = len;
    cache->memory += len;

    return d->kept;
}


// Works from the tail, the entry unused for longest, so the first one still active ends the scan.
static void
hlv_expire_old_cached_files(hlv_open_file_cache_t *cache, hlv_uint_t n,
    hlv_log_t *log)
{
    time_t                   now;
    hlv_queue_t             *q;
    hlv_cached_open_file_t  *file;

    now = hlv_time();

    /*
     * n == 1 deletes one or two inactive entries; n == 0 deletes the least
     * recently used one by force and then one or two inactive ones
     */

    while (n < 3) {

        if (hlv_queue_empty(&cache->expire_queue)) {
            return;
        }

        q = hlv_queue_last(&cache->expire_queue);

        file = hlv_queue_data(q, hlv_cached_open_file_t, queue);

        // With n at 0 the time test is skipped once and the tail goes however recent it is. At
        // most three entries go in one such call, and two when n starts at 1.
        if (n++ != 0 && now - file->accessed <= cache->inactive) {
            return;
        }

        hlv_queue_remove(q);

        hlv_open_file_cache_remove(cache, file);

        // An entry in use survives this: close is set, and its last user frees it.
        if (!file->err && !file->is_dir) {
            file->close = 1;
            hlv_close_cached_file(cache, file, 0, log);

        } else {
            hlv_free_cached_file(cache, file);
        }
    }
}


// Takes the entry out of the tree and the count but not the queue, which callers do themselves.
// last is cleared too, or the next open would compare its name with an entry that may be freed.
static void
hlv_open_file_cache_remove(hlv_open_file_cache_t *cache,
    hlv_cached_open_file_t *file)
{
    hlv_rbtree_delete(&cache->rbtree, &file->node);

    cache->current--;

    if (cache->last == file) {
        cache->last = NULL;
    }
}


// The order here must match the walk in hlv_open_file_lookup(): hash first, then name, smaller to
// the left. The casts need node to be the first member of hlv_cached_open_file_t.
static void
hlv_open_file_cache_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *n, hlv_rbtree_node_t *t) {
            if (n->key != t->key) {
                return n->key < t->key;
            }

            /* equal hashes: the names decide */
            return hlv_strcmp(((hlv_cached_open_file_t *) n)->name,
                              ((hlv_cached_open_file_t *) t)->name) < 0;
        });
}


// Returns the entry with this exact name, or NULL. Equal hashes do not end the search, since
// different names can share one.
static hlv_cached_open_file_t *
hlv_open_file_lookup(hlv_open_file_cache_t *cache, hlv_str_t *name,
    uint32_t hash)
{
    hlv_int_t                rc;
    hlv_rbtree_node_t       *node, *sentinel;
    hlv_cached_open_file_t  *file;

    node = cache->rbtree.root;
    sentinel = cache->rbtree.sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        /* hash == node->key */

        file = (hlv_cached_open_file_t *) node;

        rc = hlv_strcmp(name->data, file->name);

        if (rc == 0) {
            return file;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}
