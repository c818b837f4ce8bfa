/*
 * Formats log messages in a stack buffer and passes them along a linked chain of targets, each
 * served by a file or a writer callback. The chain runs from the highest log_level to the lowest,
 * and the output loop relies on this order to stop early. hlv_log_init prepares a static log that
 * needs no configuration, while the error_log directive builds the chain that starts at
 * cycle->new_log. hlv_log_open_default has to run after the directives, since it looks at what
 * they left and adds a file target if there is none.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static char *hlv_error_log(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_log_set_levels(hlv_conf_t *cf, hlv_log_t *log);


static hlv_command_t  hlv_errlog_commands[] = {
    { .name = hlv_string("error_log"),
      .type = HLV_MAIN_CONF|HLV_CONF_1MORE,
      .set = hlv_error_log },

      hlv_null_command
};


static hlv_core_module_t  hlv_errlog_module_ctx = {
    .name = hlv_string("errlog"),
};


hlv_module_t  hlv_errlog_module = {
    .ctx = &hlv_errlog_module_ctx,
    .commands = hlv_errlog_commands,
    .type = HLV_CORE_MODULE,
};


// Allows the extra console copy of messages at warn and more severe levels;
// hlv_log_stderr_unchecked does not consult it.
hlv_uint_t       hlv_use_stderr = 1;
hlv_log_t        hlv_log;
hlv_open_file_t  hlv_log_file;


// Indexed by the numeric level, so the order must match the level constants. Slot 0 is a filler
// because a log_level of 0 means "not set".
static hlv_str_t err_levels[] = {
    hlv_null_string,
    hlv_string("emerg"),
    hlv_string("alert"),
    hlv_string("crit"),
    hlv_string("error"),
    hlv_string("warn"),
    hlv_string("notice"),
    hlv_string("info"),
    hlv_string("debug")
};

// Each name stands for one bit, in order from HLV_LOG_DEBUG_FIRST, so this table and the bit range
// must change together.
static const char *debug_levels[] = {
    "debug_core", "debug_alloc", "debug_mutex", "debug_event",
    "debug_http", "debug_mail", "debug_stream"
};


// Builds the line as time, level, pid, optional connection number, message, error text and handler
// context, then offers it to the chain. The level indexes err_levels and must lie within that
// table. The text is not zero-terminated; its length is always p - errstr.
void
hlv_log_error_core_unchecked(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    const char *fmt, ...)
{
    va_list      args;
    u_char      *p, *last, *msg;
    ssize_t      n;
    hlv_uint_t   wrote_stderr;
    u_char       errstr[HLV_MAX_ERROR_STR];

    last = errstr + HLV_MAX_ERROR_STR;

    p = hlv_cpymem(errstr, hlv_cached_err_log_time.data,
                   hlv_cached_err_log_time.len);

    p = hlv_slprintf(p, last, " [%V] ", &err_levels[level]);

    /* there are no threads: the thread number is always 0 */
    p = hlv_slprintf(p, last, "%P#%d: ", hlv_pid, 0);

    if (log->connection) {
        p = hlv_slprintf(p, last, "*%uA ", log->connection);
    }

    // Remembers where the message proper starts, so that the console copy can replace the long
    // prefix with a short one.
    msg = p;

    va_start(args, fmt);
    p = hlv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = hlv_log_errno(p, last, err);
    }

    // The handler appends its context in the space left and returns the new end of the text. Debug
    // messages go without it.
    if (level != HLV_LOG_DEBUG && log->handler) {
        p = log->handler(log, p, last - p);
    }

    // A line that filled the buffer loses its last bytes here, so that even a truncated message
    // ends with a linefeed.
    if (p > last - HLV_LINEFEED_SIZE) {
        p = last - HLV_LINEFEED_SIZE;
    }

    hlv_linefeed(p);

    wrote_stderr = 0;

    while (log) {

        // Targets further on have the same or a lower log_level, so none of them would take the
        // message either.
        if (log->log_level < level) {
            break;
        }

        // A writer takes precedence over a file. An entry without a writer must have its file set,
        // as the code below dereferences it.
        if (log->writer) {
            log->writer(log, level, errstr, p - errstr);
            goto next;
        }

        if (hlv_time() == log->disk_full_time) {

            /* a full disk is not retried within the same second */

            goto next;
        }

        n = hlv_write_fd(log->file->fd, errstr, p - errstr);

        // Only a full disk is remembered, and per target, so the other targets in the chain still
        // get the message.
        if (n == -1 && hlv_errno == HLV_ENOSPC) {
            log->disk_full_time = hlv_time();
        }

        // Noted so that the same message is not shown twice on the console.
        if (log->file->fd == hlv_stderr) {
            wrote_stderr = 1;
        }

    next:

        log = log->next;
    }

    if (!hlv_use_stderr
        || level > HLV_LOG_WARN
        || wrote_stderr)
    {
        return;
    }

    // Steps back over exactly the room the short prefix needs: for "error" this is 7 + 5 + 3 = 15,
    // the length of "halvo: [error] ". It overwrites the end of the long prefix in errstr, so it
    // must come after the loop has written the full line.
    msg -= (7 + err_levels[level].len + 3);

    (void) hlv_sprintf(msg, "halvo: [%V] ", &err_levels[level]);

    (void) hlv_write_console(hlv_stderr, msg, p - msg);
}


// Writes straight to the console and uses no log chain, which lets hlv_log_init report a failure
// to open the log itself.
void
hlv_log_stderr_unchecked(hlv_err_t err, const char *fmt, ...)
{
    u_char   *p, *last;
    va_list   args;
    u_char    errstr[HLV_MAX_ERROR_STR];

    last = errstr + HLV_MAX_ERROR_STR;

    p = hlv_cpymem(errstr, "halvo: ", 7);

    va_start(args, fmt);
    p = hlv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = hlv_log_errno(p, last, err);
    }

    if (p > last - HLV_LINEFEED_SIZE) {
        p = last - HLV_LINEFEED_SIZE;
    }

    hlv_linefeed(p);

    (void) hlv_write_console(hlv_stderr, errstr, p - errstr);
}


// Appends the error as " (number: text)" and returns the new end. If fewer than 50 bytes are left,
// the end of the message is overwritten with "..." to make room, so the buffer must hold at least
// 50 bytes before last.
u_char *
hlv_log_errno(u_char *buf, u_char *last, hlv_err_t err)
{
    if (buf > last - 50) {

        /* leave a space for an error code */

        buf = last - 50;
        *buf++ = '.';
        *buf++ = '.';
        *buf++ = '.';
    }

    buf = hlv_slprintf(buf, last, " (%d: ", err);

    buf = hlv_strerror(err, buf, last - buf);

    // The closing parenthesis is dropped when the error text has used up the buffer.
    if (buf < last) {
        *buf++ = ')';
    }

    return buf;
}


// Sets up the static hlv_log at notice level. A relative error_log is joined to the prefix, or to
// HLV_PREFIX when prefix is NULL. The result is NULL only if memory for the joined name runs out;
// a file that cannot be opened falls back to stderr.
hlv_log_t *
hlv_log_init(u_char *prefix, u_char *error_log)
{
    u_char  *p, *name;
    size_t   nlen, plen;

    hlv_log.file = &hlv_log_file;
    hlv_log.log_level = HLV_LOG_NOTICE;

    if (error_log == NULL) {
        error_log = (u_char *) HLV_ERROR_LOG_PATH;
    }

    name = error_log;
    nlen = hlv_strlen(name);

    if (nlen == 0) {
        hlv_log_file.fd = hlv_stderr;
        return &hlv_log;
    }

    // Stays NULL unless the name is built on the heap, and so decides whether anything is freed at
    // the end.
    p = NULL;

    if (name[0] != '/') {

        if (prefix) {
            plen = hlv_strlen(prefix);

        } else {
            prefix = (u_char *) HLV_PREFIX;
            plen = hlv_strlen(prefix);
        }

        if (plen) {
            // The two extra bytes are for a slash and the terminating zero: "/a" and "b.log" need
            // 2 + 5 + 2 = 9 bytes for "/a/b.log".
            name = (u_char *) malloc(plen + nlen + 2);
            if (name == NULL) {
                return NULL;
            }

            p = hlv_cpymem(name, prefix, plen);

            if (p[-1] != '/') {
                *p++ = '/';
            }

            hlv_cpystrn(p, error_log, nlen + 1);

            p = name;
        }
    }

    hlv_log_file.fd = hlv_open_file(name, HLV_FILE_APPEND,
                                    HLV_FILE_CREATE_OR_OPEN,
                                    HLV_FILE_DEFAULT_ACCESS);

    if (hlv_log_file.fd == HLV_INVALID_FILE) {
        hlv_log_stderr(hlv_errno,
                       "[alert] could not open error log file: "
                       hlv_open_file_n " \"%s\" failed", name);

        hlv_log_file.fd = hlv_stderr;
    }

    // Freed only now because the failure message above still prints the name.
    if (p) {
        hlv_free(p);
    }

    return &hlv_log;
}


// Finds the first target with a file; entries that have only a writer, such as syslog ones, are
// passed over.
hlv_log_t *
hlv_log_get_file_log(hlv_log_t *head)
{
    hlv_log_t  *log;

    for (log = head; log; log = log->next) {
        if (log->file != NULL) {
            return log;
        }
    }

    return NULL;
}


// Inserts by descending log_level, placing a new entry after existing ones of the same level. The
// level must be set beforehand. new_log->next must be NULL on entry, since it is left as it is
// when the entry goes to the tail.
void
hlv_log_insert(hlv_log_t *log, hlv_log_t *new_log)
{
    hlv_log_t  tmp;

    if (new_log->log_level > log->log_level) {

        /*
         * the head of the chain stays the same object, so the two
         * targets swap their contents
         */

        tmp = *log;
        *log = *new_log;
        *new_log = tmp;

        // The old head's contents, with its link to the rest, now live in new_log, so the head has
        // to point there. A caller's pointer to new_log therefore refers to the former head after
        // this.
        log->next = new_log;
        return;
    }

    while (log->next) {
        if (new_log->log_level > log->next->log_level) {
            new_log->next = log->next;
            log->next = new_log;
            return;
        }

        log = log->next;
    }

    log->next = new_log;
}


// Logs the formatted text as an alert through hlv_cycle->log, so hlv_cycle must be set. Nothing
// here ends the process.
void
hlv_log_abort_unchecked(hlv_err_t err, const char *fmt, ...)
{
    u_char   *p;
    va_list   args;
    u_char    errstr[HLV_MAX_CONF_ERRSTR];

    va_start(args, fmt);
    p = hlv_vsnprintf(errstr, sizeof(errstr) - 1, fmt, args);
    va_end(args);

    // The finished text is passed as an argument with its length, so percent signs in it are not
    // read as formats and no terminating zero is needed.
    hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, err,
                  "%*s", (size_t) (p - errstr), errstr);
}


// Guarantees that the new cycle has a file target, at error level and with the cycle's default
// name, when the configuration gave none.
hlv_int_t
hlv_log_open_default(hlv_cycle_t *cycle)
{
    hlv_log_t  *log;

    if (hlv_log_get_file_log(&cycle->new_log) != NULL) {
        return HLV_OK;
    }

    if (cycle->new_log.log_level != 0) {
        /* there are some error logs, but no files */

        log = hlv_pcalloc_type<hlv_log_t>(cycle->pool);
        if (log == NULL) {
            return HLV_ERROR;
        }

    } else {
        /* no error logs at all */
        log = &cycle->new_log;
    }

    log->log_level = HLV_LOG_ERR;

    log->file = hlv_conf_open_file(cycle, &cycle->error_log);
    if (log->file == NULL) {
        return HLV_ERROR;
    }

    // Inserted only after the level and file are set, because hlv_log_insert sorts by level and
    // may move the contents to the head.
    if (log != &cycle->new_log) {
        hlv_log_insert(&cycle->new_log, log);
    }

    return HLV_OK;
}


// Makes descriptor 2 a duplicate of the first log file, so that direct writes to stderr land there
// too. This is skipped if stderr was itself chosen as a log target, or if no target has a file.
hlv_int_t
hlv_log_redirect_stderr(hlv_cycle_t *cycle)
{
    hlv_fd_t    fd;
    hlv_log_t  *log;

    if (cycle->log_use_stderr) {
        return HLV_OK;
    }

    log = hlv_log_get_file_log(cycle->log);
    if (log == NULL) {
        return HLV_OK;
    }

    fd = log->file->fd;

    if (fd != hlv_stderr) {
        if (dup2(fd, hlv_stderr) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "dup2(STDERR_FILENO) failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


static char *
hlv_error_log(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_log_t  *dummy;

    (void) cmd;
    (void) conf;

    // The head is embedded in the cycle, so a local pointer to it is enough: it is not NULL, and
    // hlv_log_set_log leaves it unchanged.
    dummy = &cf->cycle->new_log;

    return hlv_log_set_log(cf, &dummy);
}


// Adds one target, described by the directive's arguments, to the chain at *head. A NULL head is
// replaced by the new entry, a head with log_level 0 is filled in place, and otherwise the entry
// is sorted in.
char *
hlv_log_set_log(hlv_conf_t *cf, hlv_log_t **head)
{
    hlv_log_t          *new_log;
    hlv_str_t          *value, name;
    hlv_syslog_peer_t  *peer;

    if (*head != NULL && (*head)->log_level == 0) {
        /* a placeholder head is filled in place */
        new_log = *head;

    } else {

        new_log = hlv_pcalloc_type<hlv_log_t>(cf->pool);
        if (new_log == NULL) {
            return HLV_CONF_ERROR;
        }

        if (*head == NULL) {
            *head = new_log;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // This name must match in full, while "syslog:" below is compared as a prefix with its
    // parameters following.
    if (value[1].len == sizeof("stderr") - 1
        && hlv_memcmp(value[1].data, "stderr", sizeof("stderr") - 1) == 0)
    {
        hlv_str_null(&name);
        cf->cycle->log_use_stderr = 1;

        new_log->file = hlv_conf_open_file(cf->cycle, &name);
        if (new_log->file == NULL) {
            return HLV_CONF_ERROR;
        }

    } else if (hlv_strncmp(value[1].data, "memory:", 7) == 0) {

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "halvo was built without debug support");
        return HLV_CONF_ERROR;

    } else if (hlv_strncmp(value[1].data, "syslog:", 7) == 0) {
        peer = hlv_pcalloc_type<hlv_syslog_peer_t>(cf->pool);
        if (peer == NULL) {
            return HLV_CONF_ERROR;
        }

        if (hlv_syslog_process_conf(cf, peer) != HLV_CONF_OK) {
            return HLV_CONF_ERROR;
        }

        // No file is set for this entry, so a chain made only of such entries still gets a default
        // file from hlv_log_open_default.
        new_log->writer = hlv_syslog_writer;
        new_log->wdata = peer;

    } else {
        new_log->file = hlv_conf_open_file(cf->cycle, &value[1]);
        if (new_log->file == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    // Levels are parsed before the insertion below, which needs the final log_level to find the
    // right place.
    if (hlv_log_set_levels(cf, new_log) != HLV_CONF_OK) {
        return HLV_CONF_ERROR;
    }

    if (*head != new_log) {
        hlv_log_insert(*head, new_log);
    }

    return HLV_CONF_OK;
}


// Accepts either one severity or any number of debug masks. Thus "debug_http error" fails as a
// duplicate and "error debug_http" as an invalid level.
static char *
hlv_log_set_levels(hlv_conf_t *cf, hlv_log_t *log)
{
    hlv_uint_t   i, n, d, found;
    hlv_str_t   *value;

    // Two arguments are the directive and its target, so no level was given and error is the
    // default.
    if (cf->args->nelts == 2) {
        log->log_level = HLV_LOG_ERR;
        return HLV_CONF_OK;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 2; i < cf->args->nelts; i++) {
        found = 0;

        for (n = 1; n <= HLV_LOG_DEBUG; n++) {
            if (hlv_strcmp(value[i].data, err_levels[n].data) == 0) {

                if (log->log_level != 0) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "duplicate log level \"%V\"",
                                       &value[i]);
                    return HLV_CONF_ERROR;
                }

                log->log_level = n;
                found = 1;
                break;
            }
        }

        // The index and the bit advance together: "debug_core debug_http" sets the first bit and
        // the one four places above it.
        for (n = 0, d = HLV_LOG_DEBUG_FIRST; d <= HLV_LOG_DEBUG_LAST; d <<= 1) {
            if (hlv_strcmp(value[i].data, debug_levels[n++]) == 0) {

                /* a debug mask cannot follow a level */

                if (log->log_level & ~HLV_LOG_DEBUG_ALL) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "invalid log level \"%V\"",
                                       &value[i]);
                    return HLV_CONF_ERROR;
                }

                log->log_level |= d;
                found = 1;
                break;
            }
        }


        if (!found) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid log level \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }
    }

    // Plain "debug" turns on every debug mask. This waits until all arguments are read, so that
    // the checks above still see it as a severity.
    if (log->log_level == HLV_LOG_DEBUG) {
        log->log_level = HLV_LOG_DEBUG_ALL;
    }

    return HLV_CONF_OK;
}
