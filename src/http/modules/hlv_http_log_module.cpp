/*
 * Directives are turned into targets and compiled formats while the configuration is read, and
 * hlv_http_log_handler replays them for a request. The text of a format becomes an array of
 * operations, each with a size bound and a run method. For a target the handler first sums the
 * bounds, then takes that much room in the file's shared buffer or the request pool, and then runs
 * the operations in order, so a bound that is too small would let run write past its room. Bytes
 * reach a file through hlv_http_log_write, or through hlv_http_log_flush when the flush timer
 * fires or the file's flush hook is called; both work on the buffer kept in file->data. The
 * "combined" format is compiled last, in hlv_http_log_init, when it is known whether a target
 * wants it.
 */
#include <hlv_http.h>

#include <zlib.h>

/*
 * The access log: one line per finished request to each target of the
 * location, in a compiled format, to a file (buffered, gzip-compressed
 * when asked), to a file whose name is evaluated per request, or to a
 * syslog server.
 */

typedef struct hlv_http_log_op_s  hlv_http_log_op_t;

/* writes the operation's text at buf; returns the end of what it wrote */
typedef u_char *(*hlv_http_log_op_run_pt)(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);

/* the most the operation can write for this request */
typedef size_t (*hlv_http_log_op_getlen_pt)(hlv_http_request_t *r,
    uintptr_t data);


// One step of a compiled format. A nonzero len is itself the size bound, and getlen is then NULL.
// A len of 0 makes the handler call getlen, so a step without a getlen must have a len above 0.
struct hlv_http_log_op_s {
    size_t                      len;
    hlv_http_log_op_getlen_pt   getlen;
    hlv_http_log_op_run_pt      run;
    // The meaning depends on run: a short literal packed into the word, the address of a long
    // literal, the index of a variable, or 0 for a built-in operation.
    uintptr_t                   data;
};


// A named format; targets hold a pointer to one and share its operations.
typedef struct {
    hlv_str_t                   name;
    // Indexes of the request variables the format reads, handed to the flush call before a line is
    // measured. It stays NULL for "combined", which is compiled without recording them.
    hlv_array_t                *flushes;
    hlv_array_t                *ops;        /* array of hlv_http_log_op_t */
} hlv_http_log_fmt_t;


typedef struct {
    hlv_array_t                 formats;    /* array of hlv_http_log_fmt_t */
    // hlv_http_log_init compiles "combined" only when this is set, so a configuration that does
    // without the format doesn't pay for it.
    hlv_uint_t                  combined_used;
} hlv_http_log_main_conf_t;


// Lines waiting to be written to one file. The bytes from start to pos are pending, those from pos
// to last are free, and start <= pos <= last holds throughout. It is reached through the file's
// data pointer and not through the target, so targets that name the same file fill the same
// buffer.
typedef struct {
    u_char                     *start;
    u_char                     *pos;
    u_char                     *last;

    // NULL unless flush= was given. The timer is armed when a line enters an empty buffer and
    // removed when the buffer is flushed by hlv_http_log_flush.
    hlv_event_t                *event;
    hlv_msec_t                  flush;
    // The compression level, 1 to 9, or 0 for plain output.
    hlv_int_t                   gzip;
} hlv_http_log_buf_t;


// A file name with variables, compiled at configuration time into the two arrays that
// hlv_http_script_run needs to build the name for a request.
typedef struct {
    hlv_array_t                *lengths;
    hlv_array_t                *values;
} hlv_http_log_script_t;


// One access_log target. hlv_http_log_set_target fills just one of file, script and syslog_peer.
// The writing code relies on that: the handler tests syslog_peer first, hlv_http_log_write then
// tests script, and what is left must have a file.
typedef struct {
    hlv_open_file_t            *file;
    hlv_http_log_script_t      *script;
    // The second in which a write last failed for lack of space. It starts at 0, which no current
    // time equals.
    time_t                      disk_full_time;
    // When a write error was last reported for this target; it keeps a failing disk from flooding
    // the error log.
    time_t                      error_log_time;
    hlv_syslog_peer_t          *syslog_peer;
    hlv_http_log_fmt_t         *format;
    // NULL without an if= parameter, and the target then logs without a condition.
    hlv_http_complex_value_t   *filter;
} hlv_http_log_t;


typedef struct {
    // NULL here together with off at 0 means that this level has no access_log of its own, which
    // is what the merge tests before it inherits.
    hlv_array_t                *logs;       /* array of hlv_http_log_t */

    // Holds three states: HLV_CONF_UNSET_PTR when the directive is absent at this level, NULL when
    // it says "off", and otherwise the cache. The duplicate check and the merge both depend on
    // telling the first two apart.
    hlv_open_file_cache_t      *open_file_cache = HLV_CONF_UNSET_PTR;
    time_t                      open_file_cache_valid;
    hlv_uint_t                  open_file_cache_min_uses;

    hlv_uint_t                  off;        /* unsigned  off:1 */
} hlv_http_log_loc_conf_t;


// A built-in name that a format may use. Its len is copied into the operation as the bound.
typedef struct {
    hlv_str_t                   name;
    size_t                      len;
    hlv_http_log_op_run_pt      run;
} hlv_http_log_var_t;


// The mode is chosen once for a whole format with escape=, and it decides which getlen and run
// pair its variables get.
#define HLV_HTTP_LOG_ESCAPE_DEFAULT  0
#define HLV_HTTP_LOG_ESCAPE_JSON     1
#define HLV_HTTP_LOG_ESCAPE_NONE     2


static void hlv_http_log_write(hlv_http_request_t *r, hlv_http_log_t *log,
    u_char *buf, size_t len);
static ssize_t hlv_http_log_script_write(hlv_http_request_t *r,
    hlv_http_log_script_t *script, u_char **name, u_char *buf, size_t len);

static ssize_t hlv_http_log_gzip(hlv_fd_t fd, u_char *buf, size_t len,
    hlv_int_t level, hlv_log_t *log);

static void hlv_http_log_flush(hlv_open_file_t *file, hlv_log_t *log);
static void hlv_http_log_flush_handler(hlv_event_t *ev);

static u_char *hlv_http_log_pipe(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_time(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_iso8601(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_msec(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_request_time(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_status(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_bytes_sent(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static u_char *hlv_http_log_body_bytes_sent(hlv_http_request_t *r,
    u_char *buf, hlv_http_log_op_t *op);
static u_char *hlv_http_log_request_length(hlv_http_request_t *r,
    u_char *buf, hlv_http_log_op_t *op);

static hlv_int_t hlv_http_log_variable_compile(hlv_conf_t *cf,
    hlv_http_log_op_t *op, hlv_str_t *value, hlv_uint_t escape);
static size_t hlv_http_log_variable_getlen(hlv_http_request_t *r,
    uintptr_t data);
static u_char *hlv_http_log_variable(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static uintptr_t hlv_http_log_escape(u_char *dst, u_char *src, size_t size);
static size_t hlv_http_log_json_variable_getlen(hlv_http_request_t *r,
    uintptr_t data);
static u_char *hlv_http_log_json_variable(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op);
static size_t hlv_http_log_unescaped_variable_getlen(hlv_http_request_t *r,
    uintptr_t data);
static u_char *hlv_http_log_unescaped_variable(hlv_http_request_t *r,
    u_char *buf, hlv_http_log_op_t *op);


static void *hlv_http_log_create_main_conf(hlv_conf_t *cf);
static void *hlv_http_log_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_log_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child);
static char *hlv_http_log_set_log(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_log_set_format(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_log_compile_format(hlv_conf_t *cf,
    hlv_array_t *flushes, hlv_array_t *ops, hlv_array_t *args, hlv_uint_t s);
static char *hlv_http_log_open_file_cache(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_log_init(hlv_conf_t *cf);


// log_format gets the main configuration as its conf argument, while the other two get the
// location's. The casts at the top of the three set methods rely on these offsets.
static hlv_command_t  hlv_http_log_commands[] = {

    { .name = hlv_string("log_format"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_2MORE,
      .set = hlv_http_log_set_format,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET },

    { .name = hlv_string("access_log"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LIF_CONF|HLV_HTTP_LMT_CONF|HLV_CONF_1MORE,
      .set = hlv_http_log_set_log,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("open_log_file_cache"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1234,
      .set = hlv_http_log_open_file_cache,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_log_module_ctx = {
    .postconfiguration = hlv_http_log_init,
    .create_main_conf = hlv_http_log_create_main_conf,
    .create_loc_conf = hlv_http_log_create_loc_conf,
    .merge_loc_conf = hlv_http_log_merge_loc_conf,
};


hlv_module_t  hlv_http_log_module = {
    .ctx = &hlv_http_log_module_ctx,
    .commands = hlv_http_log_commands,
    .type = HLV_HTTP_MODULE,
};


// Used by the merge when neither a level nor its parent says anything about access_log.
static hlv_str_t  hlv_http_access_log =
    hlv_string("/var/lib/dwo/web-server/log/access.log");


static hlv_str_t  hlv_http_combined_fmt =
    hlv_string("$remote_addr - $remote_user [$time_local] "
               "\"$request\" $status $body_bytes_sent "
               "\"$http_referer\" \"$http_user_agent\"");


// The second member is the most bytes the operation can write, for instance HLV_TIME_T_LEN + 4 for
// seconds, a dot and three digits. It must not be 0 in a real entry: the handler would then call
// getlen, which is NULL for these. The entry with the empty name ends the search in
// hlv_http_log_compile_format.
static hlv_http_log_var_t  hlv_http_log_vars[] = {
    { hlv_string("pipe"), 1, hlv_http_log_pipe },
    { hlv_string("time_local"), sizeof("28/Sep/1970:12:00:00 +0600") - 1,
                          hlv_http_log_time },
    { hlv_string("time_iso8601"), sizeof("1970-09-28T12:00:00+06:00") - 1,
                          hlv_http_log_iso8601 },
    { hlv_string("msec"), HLV_TIME_T_LEN + 4, hlv_http_log_msec },
    { hlv_string("request_time"), HLV_TIME_T_LEN + 4,
                          hlv_http_log_request_time },
    { hlv_string("status"), HLV_INT_T_LEN, hlv_http_log_status },
    { hlv_string("bytes_sent"), HLV_OFF_T_LEN, hlv_http_log_bytes_sent },
    { hlv_string("body_bytes_sent"), HLV_OFF_T_LEN,
                          hlv_http_log_body_bytes_sent },
    { hlv_string("request_length"), HLV_SIZE_T_LEN,
                          hlv_http_log_request_length },

    { hlv_null_string, 0, NULL }
};


/* the LOG phase */

static hlv_int_t
hlv_http_log_handler(hlv_http_request_t *r)
{
    u_char                   *line, *p;
    size_t                    len, size;
    ssize_t                   n;
    hlv_str_t                 val;
    hlv_uint_t                i, l;
    hlv_http_log_t           *log;
    hlv_http_log_op_t        *op;
    hlv_http_log_buf_t       *buffer;
    hlv_http_log_loc_conf_t  *lcf;

    lcf = hlv_http_get_module_loc_conf<hlv_http_log_loc_conf_t>(
              r, hlv_http_log_module);

    // This test comes before logs is touched, because with "access_log off" logs can still be
    // NULL. It also makes "off" win over other targets set at the same level.
    if (lcf->off) {
        return HLV_OK;
    }

    log = hlv_array_elts<hlv_http_log_t>(lcf->logs);

    for (l = 0; l < lcf->logs->nelts; l++) {

        // The target is skipped when the condition yields an empty string or exactly "0"; "00" or
        // "no" still log. A failed evaluation ends the handler, so the targets after this one are
        // not written either.
        if (log[l].filter) {
            if (hlv_http_complex_value(r, log[l].filter, &val) != HLV_OK) {
                return HLV_ERROR;
            }

            if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
                continue;
            }
        }

        // disk_full_time is set by hlv_http_log_write. If a write fails for lack of space at
        // second 1000, the lines of this target are dropped until the clock shows 1001.
        if (hlv_time() == log[l].disk_full_time) {

            /* on a full disk, the target rests for the rest of the second */

            continue;
        }

        // This must come before the lengths are taken. The getlen and run passes below have to see
        // the same values, or the line could outgrow the room measured for it.
        hlv_http_script_flush_no_cacheable_variables(r,
                                                     log[l].format->flushes);

        len = 0;
        op = hlv_array_elts<hlv_http_log_op_t>(log[l].format->ops);

        // The sum is an upper bound and not the final length: a status reserves HLV_INT_T_LEN
        // bytes but usually writes three.
        for (i = 0; i < log[l].format->ops->nelts; i++) {
            if (op[i].len == 0) {
                len += op[i].getlen(r, op[i].data);

            } else {
                len += op[i].len;
            }
        }

        // The header budget is 21 bytes for the widest priority and the date, 1 for a space, the
        // host name plus 1, and the tag plus 2. A host name of 4 bytes and a tag of 5 thus add 34.
        // The linefeed is counted only after this branch, since a syslog line is sent without one.
        if (log[l].syslog_peer) {

            /* the syslog header */

            len += sizeof("<255>Jan 01 00:00:00 ") - 1 + 1 /* space */
                   + log[l].syslog_peer->hostname->len + 1
                   + log[l].syslog_peer->tag.len + 2;

            line = hlv_pnalloc_type<u_char>(r->pool, len);
            if (line == NULL) {
                return HLV_ERROR;
            }

            p = hlv_syslog_add_header(log[l].syslog_peer, line);

            for (i = 0; i < log[l].format->ops->nelts; i++) {
                p = op[i].run(r, p, &op[i]);
            }

            // The real length, as the operations may have written less than the bound.
            size = p - line;

            n = hlv_syslog_send(log[l].syslog_peer, line, size);

            // A failed or short send costs this line and a warning; the handler goes on with the
            // next target.
            if (n < 0) {
                hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                              "send() to syslog failed");

            } else if ((size_t) n != size) {
                hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                              "send() to syslog has written only %z of %uz",
                              n, size);
            }

            continue;
        }

        len += HLV_LINEFEED_SIZE;

        buffer = log[l].file ? (hlv_http_log_buf_t *) log[l].file->data
                             : NULL;

        // With a buffer of 4096 bytes holding 4000, a line bounded by 200 doesn't fit in the
        // remaining 96. The 4000 bytes are written, pos goes back to start, and the line is stored
        // in the emptied buffer. A line bounded by 5000 also forces the write, but then goes
        // straight to the file below. Writing the older bytes first keeps the lines in order.
        if (buffer) {

            /* an empty buffer has nothing to write (for gzip, an empty
             * member) ahead of a line longer than itself */
            if (len > (size_t) (buffer->last - buffer->pos)
                && buffer->pos > buffer->start)
            {
                hlv_http_log_write(r, &log[l], buffer->start,
                                   buffer->pos - buffer->start);

                // The buffer is emptied whatever became of the write, so lines that could not be
                // written are lost rather than tried again.
                buffer->pos = buffer->start;
            }

            if (len <= (size_t) (buffer->last - buffer->pos)) {

                p = buffer->pos;

                // Armed for the first line alone, so the wait is counted from the oldest line.
                // Arming it for later lines too would let steady traffic put off the flush.
                if (buffer->event && p == buffer->start) {
                    hlv_add_timer(buffer->event, buffer->flush);
                }

                for (i = 0; i < log[l].format->ops->nelts; i++) {
                    p = op[i].run(r, p, &op[i]);
                }

                hlv_linefeed(p);

                buffer->pos = p;

                continue;
            }

            // Here the line is longer than the whole buffer, and the buffer is empty, either from
            // before or through the write above. The timer has nothing left to flush.
            if (buffer->event && buffer->event->timer_set) {
                hlv_del_timer(buffer->event);
            }
        }

        // Reached by files without a buffer, by names with variables and by lines too long for
        // their buffer.
        line = hlv_pnalloc_type<u_char>(r->pool, len);
        if (line == NULL) {
            return HLV_ERROR;
        }

        p = line;

        for (i = 0; i < log[l].format->ops->nelts; i++) {
            p = op[i].run(r, p, &op[i]);
        }

        hlv_linefeed(p);

        // The result isn't checked: hlv_http_log_write reports errors itself, and a logging
        // failure doesn't fail the request.
        hlv_http_log_write(r, &log[l], line, p - line);
    }

    return HLV_OK;
}


// Writes buf to the target's file and reports what went wrong. The helpers return the length they
// were given when the bytes count as written, -1 with the error in errno, or a shorter count. The
// buffer's pos is left alone, so a caller that passes buffered bytes must reset it.
static void
hlv_http_log_write(hlv_http_request_t *r, hlv_http_log_t *log, u_char *buf,
    size_t len)
{
    u_char              *name;
    time_t               now;
    ssize_t              n;
    hlv_err_t            err;
    hlv_http_log_buf_t  *buffer;

    if (log->script == NULL) {
        name = log->file->name.data;

        buffer = (hlv_http_log_buf_t *) log->file->data;

        // A single long line that bypassed the buffer is compressed too, since the file would
        // otherwise mix plain text with gzip data.
        if (buffer && buffer->gzip) {
            n = hlv_http_log_gzip(log->file->fd, buf, len, buffer->gzip,
                                  r->connection->log);
        } else {
            n = hlv_write_fd(log->file->fd, buf, len);
        }

    } else {
        // hlv_http_log_script_write sets the name before it attempts the write. Its earlier exits
        // return len, so the messages below don't meet a NULL name.
        name = NULL;
        n = hlv_http_log_script_write(r, log->script, &name, buf, len);
    }

    if (n == (ssize_t) len) {
        return;
    }

    now = hlv_time();

    if (n == -1) {
        // Taken at once, before another call can change errno.
        err = hlv_errno;

        // Makes the handler leave this target alone for the rest of the second instead of
        // repeating a write that has just failed.
        if (err == HLV_ENOSPC) {
            log->disk_full_time = now;
        }

        // At most one message a minute for each target: after one at second 100, the next can come
        // at 160, when the difference is 60, but not at 159.
        if (now - log->error_log_time > 59) {
            hlv_log_error(HLV_LOG_ALERT, r->connection->log, err,
                          hlv_write_fd_n " to \"%s\" failed", name);

            log->error_log_time = now;
        }

        return;
    }

    if (now - log->error_log_time > 59) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      hlv_write_fd_n " to \"%s\" was incomplete: %z of %uz",
                      name, n, len);

        log->error_log_time = now;
    }
}


/* the name as evaluated may not climb out of its directory nor be cut short */
static bool
hlv_http_log_name_is_safe(u_char *name, size_t len)
{
    // Looks at each byte of the evaluated name. A NUL would end the name early for the system, and
    // "/../" would lead to another directory: "/logs/../x" is refused at its second slash, while
    // "/logs/..x" passes. The test len - i >= 4 keeps the comparison inside the name.
    size_t  i;

    for (i = 0; i < len; i++) {
        if (name[i] == '\0') {
            return false;
        }

        if (name[i] == '/' && len - i >= 4 && hlv_strncmp(&name[i], "/../", 4)
                                              == 0)
        {
            return false;
        }
    }

    return true;
}


// Builds the file name for this request, opens it and writes one unbuffered line. Exits before the
// write return len, as if the line had been written: what needs reporting has been logged here,
// and the caller would otherwise report a write error on top of it. Such a line is dropped.
static ssize_t
hlv_http_log_script_write(hlv_http_request_t *r,
    hlv_http_log_script_t *script, u_char **name, u_char *buf, size_t len)
{
    size_t                     root;
    ssize_t                    n;
    hlv_str_t                  log, path;
    hlv_open_file_info_t       of;
    hlv_http_log_loc_conf_t   *llcf;
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    // Unless the request has already tested its document root, the root must exist and be a
    // directory before a log file is opened. The mapped path is cut at root, so the part that
    // comes from the URI isn't tested.
    if (!r->root_tested) {

        /* test root directory existence */

        if (hlv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
            /* simulate successful logging */
            return len;
        }

        path.data[root] = '\0';

        hlv_memzero(&of, sizeof(hlv_open_file_info_t));

        of.valid = clcf->open_file_cache_valid;
        of.min_uses = clcf->open_file_cache_min_uses;
        of.test_dir = 1;
        of.test_only = 1;
        of.errors = clcf->open_file_cache_errors;
        of.events = clcf->open_file_cache_events;

        if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
            /* simulate successful logging */
            return len;
        }

        if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
            != HLV_OK)
        {
            if (of.err == 0) {
                /* simulate successful logging */
                return len;
            }

            hlv_log_error(HLV_LOG_ERR, r->connection->log, of.err,
                          "testing \"%s\" existence failed", path.data);

            /* simulate successful logging */
            return len;
        }

        if (!of.is_dir) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, HLV_ENOTDIR,
                          "testing \"%s\" existence failed", path.data);

            /* simulate successful logging */
            return len;
        }
    }

    // The 1 asks for a spare byte after the name, counted in log.len. The name itself is therefore
    // log.len - 1 bytes long, and the last byte takes the NUL below.
    if (hlv_http_script_run(r, &log, script->lengths->elts, 1,
                            script->values->elts)
        == NULL)
    {
        /* simulate successful logging */
        return len;
    }

    // The check has to follow the evaluation, because the bytes to look for can come in through
    // the variables.
    if (!hlv_http_log_name_is_safe(log.data, log.len - 1)) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "access log name \"%*s\" holds \"/../\" or a NUL byte,"
                      " not written", log.len - 1, log.data);

        /* simulate successful logging */
        return len;
    }

    // The system calls and the "%s" in the messages need a terminated name.
    log.data[log.len - 1] = '\0';
    *name = log.data;

    // The cache settings for log files belong to this module's location configuration. Those used
    // above for the root test come from the core module.
    llcf = hlv_http_get_module_loc_conf<hlv_http_log_loc_conf_t>(
               r, hlv_http_log_module);

    hlv_memzero(&of, sizeof(hlv_open_file_info_t));

    of.log = 1;
    of.valid = llcf->open_file_cache_valid;
    of.min_uses = llcf->open_file_cache_min_uses;
    of.directio = HLV_OPEN_FILE_DIRECTIO_OFF;

    // The location's symlink rules apply to the evaluated log name as well, with the same clcf as
    // for the root.
    if (hlv_http_set_disable_symlinks(r, clcf, &log, &of) != HLV_OK) {
        /* simulate successful logging */
        return len;
    }

    if (hlv_open_cached_file(llcf->open_file_cache, &log, &of, r->pool)
        != HLV_OK)
    {
        if (of.err == 0) {
            /* simulate successful logging */
            return len;
        }

        hlv_log_error(HLV_LOG_CRIT, r->connection->log, hlv_errno,
                      "%s \"%s\" failed", of.failed, log.data);
        /* simulate successful logging */
        return len;
    }

    n = hlv_write_fd(of.fd, buf, len);

    return n;
}


/* zlib's memory comes from a pool made for the one compression */
static void *
hlv_http_log_gzip_alloc(void *opaque, u_int items, u_int size)
{
    // zlib gets the pool back through its opaque pointer. The matching free does nothing, because
    // hlv_http_log_gzip destroys the whole pool on its way out, also when deflate fails halfway.
    hlv_pool_t  *pool = (hlv_pool_t *) opaque;

    return hlv_palloc(pool, items * size);
}


static void
hlv_http_log_gzip_free(void *opaque, void *address)
{
    (void) opaque;
    (void) address;
}


// Compresses buf into one complete gzip member and writes it with one call. Members that follow
// each other form a valid gzip file, so each flush can stand alone. On success it returns len, the
// length before compression, because the callers compare the result with what they passed in. A
// short write is turned into -1 for the same reason: a count of compressed bytes would mean
// nothing to them.
static ssize_t
hlv_http_log_gzip(hlv_fd_t fd, u_char *buf, size_t len, hlv_int_t level,
    hlv_log_t *log)
{
    int          rc, wbits, memlevel;
    u_char      *out;
    size_t       size;
    ssize_t      n;
    z_stream     zstream;
    hlv_err_t    err;
    hlv_pool_t  *pool;

    wbits = MAX_WBITS;
    memlevel = MAX_MEM_LEVEL - 1;

    // A small input doesn't need the full window, so zlib's memory is cut down to fit. With the
    // usual maxima of 15 and 9, 3000 bytes are below 16122, 7930 and 3834 but not below 1786,
    // which gives a window of 12 bits and a memory level of 5. The loop stops at 9 bits at the
    // latest, where the limit is 256 - 262 and so negative; the memory level is then 2, still in
    // zlib's range.
    while ((ssize_t) len < ((1 << (wbits - 1)) - 262)) {
        wbits--;
        memlevel--;
    }

    /*
     * This is a formula from deflateBound() for conservative upper bound of
     * compressed data plus 18 bytes of gzip wrapper.
     */

    size = len + ((len + 7) >> 3) + ((len + 63) >> 6) + 5 + 18;

    hlv_memzero(&zstream, sizeof(z_stream));

    pool = hlv_create_pool(256, log);
    if (pool == NULL) {
        // Clears a stale errno. The callers read it after -1, and a leftover HLV_ENOSPC would make
        // hlv_http_log_write treat the disk as full.
        hlv_set_errno(0);
        return -1;
    }

    pool->log = log;

    zstream.zalloc = hlv_http_log_gzip_alloc;
    zstream.zfree = hlv_http_log_gzip_free;
    zstream.opaque = pool;

    out = hlv_pnalloc_type<u_char>(pool, size);
    if (out == NULL) {
        goto failed;
    }

    zstream.next_in = buf;
    zstream.avail_in = len;
    zstream.next_out = out;
    zstream.avail_out = size;

    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    rc = deflateInit2(&zstream, (int) level, Z_DEFLATED, wbits + 16, memlevel,
                      Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, log, 0, "deflateInit2() failed: %d", rc);
        goto failed;
    }

    // Z_FINISH with all the input and enough room must end the stream at once, so a result other
    // than Z_STREAM_END is a failure.
    rc = deflate(&zstream, Z_FINISH);

    if (rc != Z_STREAM_END) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "deflate(Z_FINISH) failed: %d", rc);
        goto failed;
    }

    rc = deflateEnd(&zstream);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, log, 0, "deflateEnd() failed: %d", rc);
        goto failed;
    }

    // avail_out is what deflate left unused, so the difference is the compressed length.
    n = hlv_write_fd(fd, out, size - zstream.avail_out);

    if (n != (ssize_t) (size - zstream.avail_out)) {
        // The error is saved first, because destroying the pool may change errno. For a short
        // write it is 0: the message is logged without a system error.
        err = (n == -1) ? hlv_errno : 0;

        hlv_destroy_pool(pool);

        hlv_set_errno(err);
        return -1;
    }

    hlv_destroy_pool(pool);

    return len;

failed:

    /* the lines are lost: say so, as a failed write would */

    hlv_destroy_pool(pool);

    hlv_set_errno(0);
    return -1;
}


// Writes out what the buffer holds. It serves the timer and, as file->flush, whoever holds the
// file. It knows the file but not a target, so it reports each error without the one-minute limit
// and doesn't touch disk_full_time.
static void
hlv_http_log_flush(hlv_open_file_t *file, hlv_log_t *log)
{
    size_t               len;
    ssize_t              n;
    hlv_http_log_buf_t  *buffer;

    buffer = (hlv_http_log_buf_t *) file->data;

    len = buffer->pos - buffer->start;

    // With nothing pending there is nothing to write; with gzip on, going further would add an
    // empty member to the file.
    if (len == 0) {
        return;
    }

    if (buffer->gzip) {
        n = hlv_http_log_gzip(file->fd, buffer->start, len, buffer->gzip, log);

    } else {
        n = hlv_write_fd(file->fd, buffer->start, len);
    }

    if (n == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_write_fd_n " to \"%s\" failed", file->name.data);

    } else if ((size_t) n != len) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      hlv_write_fd_n " to \"%s\" was incomplete: %z of %uz",
                      file->name.data, n, len);
    }

    // Reset after a failure too, so the lines are lost, but the buffer has room again.
    buffer->pos = buffer->start;

    // When the flush wasn't started by the timer, the timer may still be pending for lines that
    // are now gone. The next line to enter the empty buffer arms it again.
    if (buffer->event && buffer->event->timer_set) {
        hlv_del_timer(buffer->event);
    }
}


static void
hlv_http_log_flush_handler(hlv_event_t *ev)
{
    // ev->data is the file and not the buffer; hlv_http_log_set_buffer stored it that way.
    hlv_http_log_flush((hlv_open_file_t *) ev->data, ev->log);
}


/* the fixed operations */

static u_char *
hlv_http_log_copy_short(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    size_t     len;
    uintptr_t  data;

    (void) r;

    len = op->len;
    data = op->data;

    // Takes the bytes from the low end of the word, which is the order hlv_http_log_literal_op
    // packed them in. Shifts make this independent of the machine's byte order.
    while (len--) {
        *buf++ = (u_char) (data & 0xff);
        data >>= 8;
    }

    return buf;
}


static u_char *
hlv_http_log_copy_long(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    (void) r;

    // The bytes at op->data belong to the configuration pool and carry no terminator, so len alone
    // ends the copy.
    return hlv_cpymem(buf, (u_char *) op->data, op->len);
}


static u_char *
hlv_http_log_pipe(hlv_http_request_t *r, u_char *buf, hlv_http_log_op_t *op)
{
    (void) op;

    *buf = r->pipeline ? 'p' : '.';

    return buf + 1;
}


static u_char *
hlv_http_log_time(hlv_http_request_t *r, u_char *buf, hlv_http_log_op_t *op)
{
    (void) r;
    (void) op;

    // The cached time is the current one when the line is built, not the time the request began.
    return hlv_cpymem(buf, hlv_cached_http_log_time.data,
                      hlv_cached_http_log_time.len);
}


static u_char *
hlv_http_log_iso8601(hlv_http_request_t *r, u_char *buf, hlv_http_log_op_t *op)
{
    (void) r;
    (void) op;

    return hlv_cpymem(buf, hlv_cached_http_log_iso8601.data,
                      hlv_cached_http_log_iso8601.len);
}


static u_char *
hlv_http_log_msec(hlv_http_request_t *r, u_char *buf, hlv_http_log_op_t *op)
{
    hlv_time_t  *tp;

    (void) r;
    (void) op;

    tp = hlv_timeofday();

    return hlv_sprintf(buf, "%T.%03M", tp->sec, tp->msec);
}


static u_char *
hlv_http_log_request_time(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    hlv_time_t      *tp;
    hlv_msec_int_t   ms;

    (void) op;

    tp = hlv_timeofday();

    // A start at 100 s 900 ms and an end at 102 s 150 ms give 2000 - 750 = 1250, written as
    // "1.250".
    ms = (hlv_msec_int_t)
             ((tp->sec - r->start_sec) * 1000 + (tp->msec - r->start_msec));
    // The clock can be set back during a request; the time is then logged as 0.000 instead of a
    // negative number.
    ms = hlv_max(ms, 0);

    return hlv_sprintf(buf, "%T.%03M", (time_t) ms / 1000, ms % 1000);
}


static u_char *
hlv_http_log_status(hlv_http_request_t *r, u_char *buf, hlv_http_log_op_t *op)
{
    (void) op;

    // The call has one argument, so it resolves to another overload of the same name and doesn't
    // recurse into this method.
    return hlv_sprintf(buf, "%03ui", ::hlv_http_log_status(r));
}


static u_char *
hlv_http_log_bytes_sent(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    (void) op;

    return hlv_sprintf(buf, "%O", r->connection->sent);
}


/* the body: what was sent past the header, and never below 0 */
static u_char *
hlv_http_log_body_bytes_sent(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    off_t  length;

    (void) op;

    length = r->connection->sent - r->header_size;

    // When no more than the header was sent, or nothing at all, the difference is 0 or negative
    // and "0" is written.
    if (length > 0) {
        return hlv_sprintf(buf, "%O", length);
    }

    *buf = '0';

    return buf + 1;
}


static u_char *
hlv_http_log_request_length(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    (void) op;

    return hlv_sprintf(buf, "%O", r->request_length);
}


/* variables in a format, by escaping mode */

static hlv_int_t
hlv_http_log_variable_compile(hlv_conf_t *cf, hlv_http_log_op_t *op,
    hlv_str_t *value, hlv_uint_t escape)
{
    // The variable is looked up by name once, here, and by index for each request. The index goes
    // into op->data for both getlen and run.
    hlv_int_t  index;

    index = hlv_http_get_variable_index(cf, value);
    if (index == HLV_ERROR) {
        return HLV_ERROR;
    }

    // Tells the handler to call getlen, as a variable's length is known only for the request at
    // hand.
    op->len = 0;

    switch (escape) {
    case HLV_HTTP_LOG_ESCAPE_JSON:
        op->getlen = hlv_http_log_json_variable_getlen;
        op->run = hlv_http_log_json_variable;
        break;

    case HLV_HTTP_LOG_ESCAPE_NONE:
        op->getlen = hlv_http_log_unescaped_variable_getlen;
        op->run = hlv_http_log_unescaped_variable;
        break;

    default: /* HLV_HTTP_LOG_ESCAPE_DEFAULT */
        op->getlen = hlv_http_log_variable_getlen;
        op->run = hlv_http_log_variable;
    }

    op->data = index;

    return HLV_OK;
}


// Measures the variable and leaves a note for hlv_http_log_variable in value->escape. The note
// lives in the request's shared value, and a format with another escaping mode overwrites it, so a
// target's run pass must follow its own getlen pass. The handler keeps that order by finishing one
// target before it measures the next.
static size_t
hlv_http_log_variable_getlen(hlv_http_request_t *r, uintptr_t data)
{
    uintptr_t                   len;
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, data);

    if (value == NULL || value->not_found) {
        // Room for the "-" that stands for a missing value.
        return 1;
    }

    len = hlv_http_log_escape(NULL, value->data, value->len);

    value->escape = len ? 1 : 0;

    // An escaped byte grows from 1 to 4, so it adds 3. A value of 3 bytes with one quote in the
    // middle needs 3 + 3 = 6.
    return value->len + len * 3;
}


static u_char *
hlv_http_log_variable(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, op->data);

    if (value == NULL || value->not_found) {
        *buf = '-';
        return buf + 1;
    }

    /* an empty value may have no data at all */

    if (value->len == 0) {
        return buf;
    }

    // The common case, where nothing needs escaping, is one copy without a second look at the
    // bytes.
    if (value->escape == 0) {
        return hlv_cpymem(buf, value->data, value->len);

    } else {
        return (u_char *) hlv_http_log_escape(buf, value->data, value->len);
    }
}


/* control bytes, '"', '\' and bytes from 0x7f on as "\xHH" */
static uintptr_t
hlv_http_log_escape(u_char *dst, u_char *src, size_t size)
{
    // With dst NULL it counts the bytes to escape, and otherwise it writes the text and returns
    // the end as an integer. Both passes use the same test, so the count and the output can't
    // disagree. A quote, byte 0x22, becomes a backslash, "x", "2" and "2".
    static const u_char   hex[] = "0123456789ABCDEF";

    hlv_uint_t  n;

    auto  need = [](u_char ch) {
        return ch <= 0x1f || ch == '"' || ch == '\\' || ch >= 0x7f;
    };

    if (dst == NULL) {

        /* find the number of the characters to be escaped */

        n = 0;

        while (size) {
            if (need(*src)) {
                n++;
            }
            src++;
            size--;
        }

        return (uintptr_t) n;
    }

    while (size) {
        if (need(*src)) {
            *dst++ = '\\';
            *dst++ = 'x';
            *dst++ = hex[*src >> 4];
            *dst++ = hex[*src & 0xf];
            src++;

        } else {
            *dst++ = *src++;
        }
        size--;
    }

    return (uintptr_t) dst;
}


// A missing value takes no room here, unlike the "-" of the default mode. The return is value->len
// + len, not times 3, because hlv_escape_json with a NULL destination gives the extra bytes, not
// the number of escaped characters.
static size_t
hlv_http_log_json_variable_getlen(hlv_http_request_t *r, uintptr_t data)
{
    uintptr_t                   len;
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, data);

    if (value == NULL || value->not_found) {
        return 0;
    }

    len = hlv_escape_json(NULL, value->data, value->len);

    value->escape = len ? 1 : 0;

    return value->len + len;
}


static u_char *
hlv_http_log_json_variable(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, op->data);

    // Nothing is written for a missing or empty value; quotes around it have to come from the
    // format's own text.
    if (value == NULL || value->not_found || value->len == 0) {
        return buf;
    }

    if (value->escape == 0) {
        return hlv_cpymem(buf, value->data, value->len);

    } else {
        return (u_char *) hlv_escape_json(buf, value->data, value->len);
    }
}


// The value goes out as it is, so its length is the exact bound.
static size_t
hlv_http_log_unescaped_variable_getlen(hlv_http_request_t *r, uintptr_t data)
{
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, data);

    if (value == NULL || value->not_found) {
        return 0;
    }

    value->escape = 0;

    return value->len;
}


static u_char *
hlv_http_log_unescaped_variable(hlv_http_request_t *r, u_char *buf,
    hlv_http_log_op_t *op)
{
    hlv_http_variable_value_t  *value;

    value = hlv_http_get_indexed_variable(r, op->data);

    if (value == NULL || value->not_found || value->len == 0) {
        return buf;
    }

    return hlv_cpymem(buf, value->data, value->len);
}


/* configuration */

static void *
hlv_http_log_create_main_conf(hlv_conf_t *cf)
{
    hlv_http_log_main_conf_t  *conf;
    hlv_http_log_fmt_t        *fmt;

    conf = hlv_pcalloc_type<hlv_http_log_main_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    if (hlv_array_init(&conf->formats, cf->pool, 4, sizeof(hlv_http_log_fmt_t))
        != HLV_OK)
    {
        return NULL;
    }

    // "combined" takes the first slot, before log_format can add another. The merge relies on
    // finding it at index 0, and the duplicate check in hlv_http_log_set_format sees its name.
    fmt = hlv_array_push_type<hlv_http_log_fmt_t>(&conf->formats);
    if (fmt == NULL) {
        return NULL;
    }

    hlv_str_set(&fmt->name, "combined");

    fmt->flushes = NULL;

    // The array exists from the start but is empty. Targets can point at the format while the
    // configuration is still being read, and hlv_http_log_init fills in the operations later.
    fmt->ops = hlv_array_create(cf->pool, 16, sizeof(hlv_http_log_op_t));
    if (fmt->ops == NULL) {
        return NULL;
    }

    return conf;
}


static void *
hlv_http_log_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_log_loc_conf_t>(cf->pool);
}


// Targets are inherited as a whole: a level with its own access_log, or with "off", takes nothing
// from its parent. An inherited list is the same array and not a copy, so levels that share it
// also share its error and disk-full times.
static char *
hlv_http_log_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = (hlv_http_log_loc_conf_t *) parent;
    auto  *conf = (hlv_http_log_loc_conf_t *) child;

    hlv_http_log_t            *log;
    hlv_http_log_fmt_t        *fmt;
    hlv_http_log_main_conf_t  *lmcf;

    // The three cache settings move together. A NULL from "off" is not unset, so it stops the
    // parent's cache from coming in.
    if (conf->open_file_cache == HLV_CONF_UNSET_PTR) {

        conf->open_file_cache = prev->open_file_cache;
        conf->open_file_cache_valid = prev->open_file_cache_valid;
        conf->open_file_cache_min_uses = prev->open_file_cache_min_uses;

        if (conf->open_file_cache == HLV_CONF_UNSET_PTR) {
            conf->open_file_cache = NULL;
        }
    }

    if (conf->logs || conf->off) {
        return HLV_CONF_OK;
    }

    conf->logs = prev->logs;
    conf->off = prev->off;

    // The second test covers what has just been inherited; past it, no level has decided, and the
    // default file with the "combined" format is used.
    if (conf->logs || conf->off) {
        return HLV_CONF_OK;
    }

    conf->logs = hlv_array_create(cf->pool, 2, sizeof(hlv_http_log_t));
    if (conf->logs == NULL) {
        return HLV_CONF_ERROR;
    }

    log = hlv_array_push_type<hlv_http_log_t>(conf->logs);
    if (log == NULL) {
        return HLV_CONF_ERROR;
    }

    // The code that writes tells the kinds of target apart by NULL pointers, so the fields that
    // aren't set below must be zero.
    hlv_memzero(log, sizeof(hlv_http_log_t));

    log->file = hlv_conf_open_file(cf->cycle, &hlv_http_access_log);
    if (log->file == NULL) {
        return HLV_CONF_ERROR;
    }

    lmcf = hlv_http_conf_get_module_main_conf<hlv_http_log_main_conf_t>(
               cf, hlv_http_log_module);
    fmt = hlv_array_elts<hlv_http_log_fmt_t>(&lmcf->formats);

    /* the default "combined" format */
    log->format = &fmt[0];
    lmcf->combined_used = 1;

    return HLV_CONF_OK;
}


/* where the lines go: syslog, one file, or a file name with variables */
static hlv_int_t
hlv_http_log_set_target(hlv_conf_t *cf, hlv_http_log_t *log, hlv_str_t *name)
{
    // A leading "syslog:" is tested first, so such a value is never taken for a file name. A name
    // without variables is opened through the cycle, and a name with them is compiled and then
    // evaluated for each request.
    hlv_uint_t                  n;
    hlv_syslog_peer_t          *peer;
    hlv_http_script_compile_t   sc;

    if (hlv_strncmp(name->data, "syslog:", 7) == 0) {

        peer = hlv_pcalloc_type<hlv_syslog_peer_t>(cf->pool);
        if (peer == NULL) {
            return HLV_ERROR;
        }

        if (hlv_syslog_process_conf(cf, peer) != HLV_CONF_OK) {
            return HLV_ERROR;
        }

        log->syslog_peer = peer;

        return HLV_OK;
    }

    n = hlv_http_script_variables_count(name);

    if (n == 0) {
        log->file = hlv_conf_open_file(cf->cycle, name);
        if (log->file == NULL) {
            return HLV_ERROR;
        }

    } else {
        // The name is made a full path before it is compiled, so the prefix becomes part of the
        // compiled text and isn't added again for each request.
        if (hlv_conf_full_name(cf->cycle, name, 0) != HLV_OK) {
            return HLV_ERROR;
        }

        log->script = hlv_pcalloc_type<hlv_http_log_script_t>(cf->pool);
        if (log->script == NULL) {
            return HLV_ERROR;
        }

        sc.cf = cf;
        sc.source = name;
        sc.lengths = &log->script->lengths;
        sc.values = &log->script->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (hlv_http_script_compile(&sc) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/* the named format, "combined" when none is named */
static hlv_int_t
hlv_http_log_pick_format(hlv_conf_t *cf, hlv_http_log_main_conf_t *lmcf,
    hlv_http_log_t *log)
{
    hlv_str_t           *value, name;
    hlv_uint_t           i;
    hlv_http_log_fmt_t  *fmt;

    // The format is looked up as the directive is read, so a log_format must stand above the
    // access_log that uses it. The third argument is taken as a format name whatever it looks
    // like, so parameters can't be given without naming a format first.
    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts >= 3) {
        name = value[2];

        if (hlv_strcmp(name.data, "combined") == 0) {
            lmcf->combined_used = 1;
        }

    } else {
        hlv_str_set(&name, "combined");
        lmcf->combined_used = 1;
    }

    fmt = hlv_array_elts<hlv_http_log_fmt_t>(&lmcf->formats);
    for (i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len == name.len
            && hlv_strcasecmp(fmt[i].name.data, name.data) == 0)
        {
            log->format = &fmt[i];
            break;
        }
    }

    if (log->format == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "unknown log format \"%V\"", &name);
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* what the parameters after the format ask of the buffer */
typedef struct {
    ssize_t     size;
    hlv_msec_t  flush;
    hlv_int_t   gzip;
} hlv_http_log_buffer_opts_t;


// Reads the arguments after the format and hands them back in opts, which is filled only on
// success. A condition goes straight into the target. With no parameters the loop doesn't run and
// opts holds zeros, which means no buffer.
static hlv_int_t
hlv_http_log_set_params(hlv_conf_t *cf, hlv_http_log_t *log,
    hlv_http_log_buffer_opts_t *opts)
{
    enum { LOG_BUFFER, LOG_FLUSH, LOG_GZIP, LOG_IF };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("buffer"), LOG_BUFFER },
        { hlv_string("flush"), LOG_FLUSH },
        { hlv_string("gzip"), LOG_GZIP },
        { hlv_string("if"), LOG_IF },
        { hlv_null_string, 0 }
    };

    ssize_t                            size;
    hlv_int_t                          gzip, param;
    hlv_uint_t                         i;
    hlv_msec_t                         flush;
    hlv_str_t                         *value, s;
    hlv_http_compile_complex_value_t   ccv;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    size = 0;
    flush = 0;
    gzip = 0;

    for (i = 3; i < cf->args->nelts; i++) {

        param = hlv_conf_match_param(&value[i], params, &s);

        if (param == LOG_BUFFER) {
            size = hlv_parse_size(&s);

            // A size of 0 is refused because 0 stands for "no buffer" in the rest of the code.
            if (size == HLV_ERROR || size == 0) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid buffer size \"%V\"", &s);
                return HLV_ERROR;
            }

            continue;
        }

        if (param == LOG_FLUSH) {
            flush = hlv_parse_time(&s, 0);

            if (flush == (hlv_msec_t) HLV_ERROR || flush == 0) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid flush time \"%V\"", &s);
                return HLV_ERROR;
            }

            continue;
        }

        // Accepts both "gzip=5" and plain "gzip", which means the fastest level.
        if (param == LOG_GZIP || hlv_strcmp(value[i].data, "gzip") == 0) {
            // Compression needs lines gathered in a buffer, so one of 64k is assumed. The order
            // doesn't matter: in "gzip buffer=32k" the later parameter replaces the 65536 with
            // 32768.
            if (size == 0) {
                size = 64 * 1024;
            }

            if (param != LOG_GZIP) {
                gzip = Z_BEST_SPEED;
                continue;
            }

            gzip = hlv_atoi(s.data, s.len);

            if (gzip < 1 || gzip > 9) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid compression level \"%V\"", &s);
                return HLV_ERROR;
            }

            continue;
        }

        if (param == LOG_IF) {
            ccv = {};

            ccv.cf = cf;
            ccv.value = &s;
            ccv.complex_value = hlv_palloc_type<hlv_http_complex_value_t>(
                                    cf->pool);
            if (ccv.complex_value == NULL) {
                return HLV_ERROR;
            }

            if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
                return HLV_ERROR;
            }

            log->filter = ccv.complex_value;

            continue;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return HLV_ERROR;
    }

    opts->size = size;
    opts->flush = flush;
    opts->gzip = gzip;

    return HLV_OK;
}


/*
 * The buffer a file's lines gather in, shared by every access_log that
 * names the file, which must then ask for the same buffer.
 */
static hlv_int_t
hlv_http_log_set_buffer(hlv_conf_t *cf, hlv_http_log_t *log,
    hlv_http_log_buffer_opts_t *opts, hlv_str_t *name)
{
    ssize_t              size = opts->size;
    hlv_int_t            gzip = opts->gzip;
    hlv_msec_t           flush = opts->flush;
    hlv_http_log_buf_t  *buffer;

    // A flush time alone has nothing to flush. As gzip brings its own buffer size, "gzip flush=5m"
    // passes this test.
    if (flush && size == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "no buffer is defined for access_log \"%V\"",
                           name);
        return HLV_ERROR;
    }

    if (size) {

        // A buffer belongs to one open file, while a name with variables can give another file for
        // each request.
        if (log->script) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "buffered logs cannot have variables in name");
            return HLV_ERROR;
        }

        if (log->syslog_peer) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "logs to syslog cannot be buffered");
            return HLV_ERROR;
        }

        // The file has got its buffer from an earlier access_log. It can have one size, one flush
        // time and one level, so different values are an error and equal ones reuse what is there.
        if (log->file->data) {
            buffer = (hlv_http_log_buf_t *) log->file->data;

            if (buffer->last - buffer->start != size
                || buffer->flush != flush
                || buffer->gzip != gzip)
            {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "access_log \"%V\" already defined "
                                   "with conflicting parameters",
                                   name);
                return HLV_ERROR;
            }

            return HLV_OK;
        }

        buffer = hlv_pcalloc_type<hlv_http_log_buf_t>(cf->pool);
        if (buffer == NULL) {
            return HLV_ERROR;
        }

        buffer->start = hlv_pnalloc_type<u_char>(cf->pool, size);
        if (buffer->start == NULL) {
            return HLV_ERROR;
        }

        buffer->pos = buffer->start;
        buffer->last = buffer->start + size;

        // Without a flush time event stays NULL, and lines wait until the buffer is full or the
        // file's flush hook is called.
        if (flush) {
            buffer->event = hlv_pcalloc_type<hlv_event_t>(cf->pool);
            if (buffer->event == NULL) {
                return HLV_ERROR;
            }

            buffer->event->data = log->file;
            buffer->event->handler = hlv_http_log_flush_handler;
            buffer->event->log = &cf->cycle->new_log;
            buffer->event->cancelable = 1;

            buffer->flush = flush;
        }

        buffer->gzip = gzip;

        // Set last, when the buffer is complete: hlv_http_log_flush reads file->data without
        // testing it for NULL.
        log->file->flush = hlv_http_log_flush;
        log->file->data = buffer;
    }

    return HLV_OK;
}


static char *
hlv_http_log_set_log(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *llcf = (hlv_http_log_loc_conf_t *) conf;

    hlv_str_t                    *value;
    hlv_http_log_t               *log;
    hlv_http_log_main_conf_t     *lmcf;
    hlv_http_log_buffer_opts_t    opts;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // "off" stands alone: "access_log off main" is refused, and the message names the extra
    // argument.
    if (hlv_strcmp(value[1].data, "off") == 0) {
        llcf->off = 1;
        if (cf->args->nelts == 2) {
            return HLV_CONF_OK;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[2]);
        return HLV_CONF_ERROR;
    }

    if (llcf->logs == NULL) {
        llcf->logs = hlv_array_create(cf->pool, 2, sizeof(hlv_http_log_t));
        if (llcf->logs == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    lmcf = hlv_http_conf_get_module_main_conf<hlv_http_log_main_conf_t>(
               cf, hlv_http_log_module);

    log = hlv_array_push_type<hlv_http_log_t>(llcf->logs);
    if (log == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memzero(log, sizeof(hlv_http_log_t));

    // The order matters. The buffer step reads the target's kind, set by the first call, and opts,
    // filled by the third. Since || stops at the first failure, opts isn't read before it has been
    // filled.
    if (hlv_http_log_set_target(cf, log, &value[1]) != HLV_OK
        || hlv_http_log_pick_format(cf, lmcf, log) != HLV_OK
        || hlv_http_log_set_params(cf, log, &opts) != HLV_OK
        || hlv_http_log_set_buffer(cf, log, &opts, &value[1]) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Adds a named format and compiles its text. Argument 1 is the name, and the text starts at
// argument 2 and may be split over several arguments, which are joined without anything between
// them.
static char *
hlv_http_log_set_format(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lmcf = (hlv_http_log_main_conf_t *) conf;

    hlv_str_t           *value;
    hlv_uint_t           i;
    hlv_http_log_fmt_t  *fmt;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    fmt = hlv_array_elts<hlv_http_log_fmt_t>(&lmcf->formats);
    for (i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len == value[1].len
            && hlv_strcmp(fmt[i].name.data, value[1].data) == 0)
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "duplicate \"log_format\" name \"%V\"",
                               &value[1]);
            return HLV_CONF_ERROR;
        }
    }

    fmt = hlv_array_push_type<hlv_http_log_fmt_t>(&lmcf->formats);
    if (fmt == NULL) {
        return HLV_CONF_ERROR;
    }

    fmt->name = value[1];

    fmt->flushes = hlv_array_create(cf->pool, 4, sizeof(hlv_int_t));
    if (fmt->flushes == NULL) {
        return HLV_CONF_ERROR;
    }

    fmt->ops = hlv_array_create(cf->pool, 16, sizeof(hlv_http_log_op_t));
    if (fmt->ops == NULL) {
        return HLV_CONF_ERROR;
    }

    return hlv_http_log_compile_format(cf, fmt->flushes, fmt->ops, cf->args, 2);
}


/* a literal: short ones live in the operation's own word */
static hlv_int_t
hlv_http_log_literal_op(hlv_conf_t *cf, hlv_http_log_op_t *op, u_char *data,
    size_t len)
{
    u_char     *p;
    size_t      i;
    uintptr_t   packed;

    // Literals are never empty here, so len is above 0 and the handler won't look for a getlen.
    op->len = len;
    op->getlen = NULL;

    if (len <= sizeof(uintptr_t)) {
        op->run = hlv_http_log_copy_short;
        packed = 0;

        // Packs from the last byte to the first, so the first ends up lowest. A space and "[" give
        // 0x5b, then 0x5b20, and hlv_http_log_copy_short writes 0x20 and then 0x5b.
        for (i = len; i > 0; i--) {
            packed = (packed << 8) | data[i - 1];
        }

        op->data = packed;
        return HLV_OK;
    }

    op->run = hlv_http_log_copy_long;

    // Too long for the word, so the bytes are copied into the configuration pool, where they stay
    // for as long as the compiled format.
    p = hlv_pnalloc_type<u_char>(cf->pool, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(p, data, len);
    op->data = (uintptr_t) p;

    return HLV_OK;
}


// Splits the text from argument s on into literals and variables and appends one operation for
// each to ops. "${status}ms" gives the built-in status and the literal "ms", while "$statusms"
// asks for a variable of that longer name. flushes may be NULL, and the variable indexes are then
// not recorded.
static char *
hlv_http_log_compile_format(hlv_conf_t *cf, hlv_array_t *flushes,
    hlv_array_t *ops, hlv_array_t *args, hlv_uint_t s)
{
    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("escape"), 0 },
        { hlv_null_string, 0 }
    };

    u_char              *data, *p, ch;
    size_t               i, len;
    hlv_str_t           *value, var, esc;
    hlv_int_t           *flush;
    hlv_uint_t           bracket, escape;
    hlv_http_log_op_t   *op;
    hlv_http_log_var_t  *v;

    escape = HLV_HTTP_LOG_ESCAPE_DEFAULT;
    value = hlv_array_elts<hlv_str_t>(args);

    // escape= counts only as the first piece of the text, and s then steps past it. In a later
    // place it is ordinary literal text.
    if (s < args->nelts
        && hlv_conf_match_param(&value[s], params, &esc) == 0)
    {
        data = esc.data;

        if (hlv_strcmp(data, "json") == 0) {
            escape = HLV_HTTP_LOG_ESCAPE_JSON;

        } else if (hlv_strcmp(data, "none") == 0) {
            escape = HLV_HTTP_LOG_ESCAPE_NONE;

        } else if (hlv_strcmp(data, "default") != 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "unknown log format escaping \"%s\"", data);
            return HLV_CONF_ERROR;
        }

        s++;
    }

    for ( /* void */ ; s < args->nelts; s++) {

        i = 0;

        while (i < value[s].len) {

            // Each turn consumes either a variable or a run of literal text of at least one byte,
            // so the operation pushed here gets filled unless the method fails.
            op = hlv_array_push_type<hlv_http_log_op_t>(ops);
            if (op == NULL) {
                return HLV_CONF_ERROR;
            }

            data = &value[s].data[i];

            if (value[s].data[i] == '$') {

                // A "$" at the very end names nothing and is refused, as is "${" at the end.
                if (++i == value[s].len) {
                    goto invalid;
                }

                if (value[s].data[i] == '{') {
                    bracket = 1;

                    if (++i == value[s].len) {
                        goto invalid;
                    }

                    var.data = &value[s].data[i];

                } else {
                    bracket = 0;
                    var.data = &value[s].data[i];
                }

                for (var.len = 0; i < value[s].len; i++, var.len++) {
                    ch = value[s].data[i];

                    // The closing bracket is stepped over but not counted in var.len. Clearing
                    // bracket also records that it was found; if it is still set after the loop,
                    // the bracket is missing.
                    if (ch == '}' && bracket) {
                        i++;
                        bracket = 0;
                        break;
                    }

                    if ((ch >= 'A' && ch <= 'Z')
                        || (ch >= 'a' && ch <= 'z')
                        || (ch >= '0' && ch <= '9')
                        || ch == '_')
                    {
                        continue;
                    }

                    break;
                }

                if (bracket) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "the closing bracket in \"%V\" "
                                       "variable is missing", &var);
                    return HLV_CONF_ERROR;
                }

                // Catches "${}" and a "$" followed by a character that can't be part of a name.
                if (var.len == 0) {
                    goto invalid;
                }

                // The built-in names are tried before the request variables, so they win when both
                // know a name. Their output isn't subject to the format's escaping mode.
                for (v = hlv_http_log_vars; v->name.len; v++) {

                    if (v->name.len == var.len
                        && hlv_strncmp(v->name.data, var.data, var.len) == 0)
                    {
                        op->len = v->len;
                        op->getlen = NULL;
                        op->run = v->run;
                        op->data = 0;

                        goto found;
                    }
                }

                if (hlv_http_log_variable_compile(cf, op, &var, escape)
                    != HLV_OK)
                {
                    return HLV_CONF_ERROR;
                }

                if (flushes) {

                    flush = hlv_array_push_type<hlv_int_t>(flushes);
                    if (flush == NULL) {
                        return HLV_CONF_ERROR;
                    }

                    *flush = op->data; /* variable index */
                }

            found:

                continue;
            }

            // The first byte is known not to be "$", so it is taken without a test, and the loop
            // runs on to the next "$" or the end of the argument.
            i++;

            while (i < value[s].len && value[s].data[i] != '$') {
                i++;
            }

            len = &value[s].data[i] - data;

            if (len) {
                if (hlv_http_log_literal_op(cf, op, data, len) != HLV_OK) {
                    return HLV_CONF_ERROR;
                }
            }
        }
    }

    return HLV_CONF_OK;

invalid:

    p = value[s].data + (data - value[s].data);

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid parameter \"%s\"", p);

    return HLV_CONF_ERROR;
}


static char *
hlv_http_log_open_file_cache(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    enum { CACHE_MAX, CACHE_INACTIVE, CACHE_MIN_USES, CACHE_VALID };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("max"), CACHE_MAX },
        { hlv_string("inactive"), CACHE_INACTIVE },
        { hlv_string("min_uses"), CACHE_MIN_USES },
        { hlv_string("valid"), CACHE_VALID },
        { hlv_null_string, 0 }
    };

    auto  *llcf = (hlv_http_log_loc_conf_t *) conf;

    time_t       inactive, valid;
    hlv_str_t   *value, s;
    hlv_int_t    max, min_uses, param;
    hlv_uint_t   i;

    (void) cmd;

    // Anything but the unset mark means the directive was already given at this level, also when
    // it said "off" and left NULL.
    if (llcf->open_file_cache != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Defaults for what the directive leaves out: 10 seconds of inactivity, a check after 60
    // seconds, and one use. max has no default, and its 0 marks it as missing.
    max = 0;
    inactive = 10;
    valid = 60;
    min_uses = 1;

    for (i = 1; i < cf->args->nelts; i++) {

        param = hlv_conf_match_param(&value[i], params, &s);

        if (param == CACHE_MAX) {

            max = hlv_atoi(s.data, s.len);
            if (max == HLV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (param == CACHE_INACTIVE) {

            inactive = hlv_parse_time(&s, 1);
            if (inactive == (time_t) HLV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (param == CACHE_MIN_USES) {

            min_uses = hlv_atoi(s.data, s.len);
            if (min_uses == HLV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (param == CACHE_VALID) {

            valid = hlv_parse_time(&s, 1);
            if (valid == (time_t) HLV_ERROR) {
                goto failed;
            }

            continue;
        }

        // Reading goes on after "off", so a bad parameter beside it is still an error, while good
        // ones are read and then ignored.
        if (hlv_strcmp(value[i].data, "off") == 0) {

            llcf->open_file_cache = NULL;

            continue;
        }

    // Reached by goto from the cases above and by falling through when no name matched; value[i]
    // is the offending argument either way.
    failed:

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid \"open_log_file_cache\" parameter \"%V\"",
                           &value[i]);
        return HLV_CONF_ERROR;
    }

    if (llcf->open_file_cache == NULL) {
        return HLV_CONF_OK;
    }

    if (max == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                        "\"open_log_file_cache\" must have \"max\" parameter");
        return HLV_CONF_ERROR;
    }

    llcf->open_file_cache = hlv_open_file_cache_init(cf->pool, max, inactive);

    if (llcf->open_file_cache) {

        llcf->open_file_cache_valid = valid;
        llcf->open_file_cache_min_uses = min_uses;

        return HLV_CONF_OK;
    }

    return HLV_CONF_ERROR;
}


// Runs once the configuration has been read, so combined_used has its final value. It also
// registers the handler for the log phase, whether or not "combined" was needed.
static hlv_int_t
hlv_http_log_init(hlv_conf_t *cf)
{
    hlv_str_t                  *value;
    hlv_array_t                 a;
    hlv_http_log_fmt_t         *fmt;
    hlv_http_log_main_conf_t   *lmcf;

    lmcf = hlv_http_conf_get_module_main_conf<hlv_http_log_main_conf_t>(
               cf, hlv_http_log_module);

    if (lmcf->combined_used) {
        // The built-in text is wrapped in an array of one string, because
        // hlv_http_log_compile_format expects directive arguments. It starts at index 0, as there
        // is no directive name or format name to skip.
        if (hlv_array_init(&a, cf->pool, 1, sizeof(hlv_str_t)) != HLV_OK) {
            return HLV_ERROR;
        }

        value = hlv_array_push_type<hlv_str_t>(&a);
        if (value == NULL) {
            return HLV_ERROR;
        }

        *value = hlv_http_combined_fmt;
        // The operations go into the array made in hlv_http_log_create_main_conf, so targets that
        // already point at the format see them.
        fmt = hlv_array_elts<hlv_http_log_fmt_t>(&lmcf->formats);

        if (hlv_http_log_compile_format(cf, NULL, fmt->ops, &a, 0)
            != HLV_CONF_OK)
        {
            return HLV_ERROR;
        }
    }

    return hlv_http_add_phase_handler(cf, HLV_HTTP_LOG_PHASE,
                                      hlv_http_log_handler);
}
