/*
 * Reads configuration text, splits it into directives and hands each one to the module command
 * that accepts it. hlv_conf_parse() drives this: hlv_conf_read_token() collects the words of one
 * directive in cf->args, then cf->handler, or hlv_conf_handler() when none is set, acts on them.
 * Includes and blocks enter hlv_conf_parse() again while the outer call waits, so cf->conf_file
 * has to point back to the outer file when the inner call ends. The setters further down return
 * HLV_CONF_OK, HLV_CONF_ERROR, or a text that hlv_conf_handler() logs behind the directive's name.
 * A registry of files shared by name is kept in the cycle.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static hlv_int_t hlv_conf_add_dump(hlv_conf_t *cf, hlv_str_t *filename);
static hlv_int_t hlv_conf_handler(hlv_conf_t *cf, hlv_int_t last);
static hlv_int_t hlv_conf_read_token(hlv_conf_t *cf);
static char *hlv_conf_run_post(hlv_conf_t *cf, hlv_command_t *cmd,
    void *field);


// The null entry ends the table: hlv_conf_handler() stops at the first command whose name is
// empty.
static hlv_command_t  hlv_conf_commands[] = {
    { .name = hlv_string("include"),
      .type = HLV_ANY_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_include },

      hlv_null_command
};


// The type HLV_CONF_MODULE exempts these commands from the module type test in hlv_conf_handler(),
// so "include" works whichever kind of module is being configured.
hlv_module_t  hlv_conf_module = {
    .commands = hlv_conf_commands,
    .type = HLV_CONF_MODULE,
    .exit_process = hlv_conf_flush_files,
};


/* the argument counts a directive's type may allow, by count */
static hlv_uint_t  argument_number[] = {
    HLV_CONF_NOARGS,
    HLV_CONF_TAKE1,
    HLV_CONF_TAKE2,
    HLV_CONF_TAKE3,
    HLV_CONF_TAKE4,
    HLV_CONF_TAKE5,
    HLV_CONF_TAKE6,
    HLV_CONF_TAKE7
};


// Parses directives held in memory instead of a file. A buffer laid over the text and an invalid
// descriptor make hlv_conf_parse() choose its parse_param mode, in which blocks are refused. Empty
// text is a success.
char *
hlv_conf_param(hlv_conf_t *cf)
{
    char             *rv;
    hlv_str_t        *param;
    hlv_buf_t         b;
    hlv_conf_file_t   conf_file;

    param = &cf->cycle->conf_param;

    if (param->len == 0) {
        return HLV_CONF_OK;
    }

    // The zeroed record matters: file size and offset are both 0, so the reader sees the end as
    // soon as the buffer is used up and does not try to refill it. The dump pointer stays null
    // too.
    hlv_memzero(&conf_file, sizeof(hlv_conf_file_t));

    hlv_memzero(&b, sizeof(hlv_buf_t));

    b.start = param->data;
    b.pos = param->data;
    b.last = param->data + param->len;
    b.end = b.last;
    b.temporary = 1;

    /* no descriptor: the whole text is in the buffer, and ends there */

    conf_file.file.fd = HLV_INVALID_FILE;
    conf_file.file.name.data = NULL;
    conf_file.line = 0;

    cf->conf_file = &conf_file;
    cf->conf_file->buffer = &b;

    rv = hlv_conf_parse(cf, NULL);

    // The record and its buffer live in this stack frame, so the pointer must not outlast the
    // call.
    cf->conf_file = NULL;

    return rv;
}


// Gives the file being read a buffer that hlv_conf_refill() appends to, so that the whole text can
// be written out later. Names are looked up by CRC32 and then by the string itself. The file's
// info must be filled in before the call, as the buffer gets its size from it.
static hlv_int_t
hlv_conf_add_dump(hlv_conf_t *cf, hlv_str_t *filename)
{
    off_t             size;
    u_char           *p;
    uint32_t          hash;
    hlv_buf_t        *buf;
    hlv_str_node_t   *sn;
    hlv_conf_dump_t  *cd;

    hash = hlv_crc32_short(filename->data, filename->len);

    sn = hlv_str_rbtree_lookup(&cf->cycle->config_dump_rbtree, filename, hash);

    if (sn) {
        /* a file read twice is dumped once */
        cf->conf_file->dump = NULL;
        return HLV_OK;
    }

    p = hlv_pstrdup(cf->cycle->pool, filename);
    if (p == NULL) {
        return HLV_ERROR;
    }

    cd = hlv_array_push_type<hlv_conf_dump_t>(&cf->cycle->config_dump);
    if (cd == NULL) {
        return HLV_ERROR;
    }

    size = hlv_file_size(&cf->conf_file->file.info);

    // The size taken at open is enough: hlv_conf_refill() reads no further than that size, even if
    // the file has grown since.
    buf = hlv_create_temp_buf(cf->cycle->pool, (size_t) size);
    if (buf == NULL) {
        return HLV_ERROR;
    }

    cd->name.data = p;
    cd->name.len = filename->len;
    cd->buffer = buf;

    cf->conf_file->dump = buf;

    // The tree node comes from temp_pool while the name and the text come from the cycle's pool,
    // so the tree may be searched only as long as temp_pool exists, but the dump lasts with the
    // cycle.
    sn = hlv_palloc_type<hlv_str_node_t>(cf->temp_pool);
    if (sn == NULL) {
        return HLV_ERROR;
    }

    sn->node.key = hash;
    sn->str = cd->name;

    hlv_rbtree_insert(&cf->cycle->config_dump_rbtree, &sn->node);

    return HLV_OK;
}


/*
 * Only regular files are read, and none that is already being read: a
 * file including itself would recurse without end.
 */

static hlv_int_t
hlv_conf_file_refused(hlv_conf_t *cf, hlv_conf_file_t *file,
    hlv_str_t *filename)
{
    hlv_file_info_t  *fi, *other;

    fi = &file->file.info;

    /* reported where the includer names the file */
    cf->conf_file = file->parent;

    if (!hlv_is_file(fi)) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%s\" is not a regular file", filename->data);
        return HLV_ERROR;
    }

    // Device and inode are compared rather than names, so a file reached by another path or
    // through a symbolic link is recognised as well. The chain of parents covers the files still
    // open, so including one file twice in a row is allowed.
    for (hlv_conf_file_t *f = file->parent; f; f = f->parent) {
        other = &f->file.info;

        if (other->st_dev == fi->st_dev
            && hlv_file_uniq(other) == hlv_file_uniq(fi))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"%s\" is already being included",
                               filename->data);
            return HLV_ERROR;
        }
    }

    // Only success makes the new file current again. After a refusal cf->conf_file stays at the
    // parent, and the caller relies on that.
    cf->conf_file = file;

    return HLV_OK;
}


// Runs in one of three modes. With a filename it opens and reads that file to its end. Without one
// it goes on reading cf->conf_file, which must be set: up to the closing "}" if that has a
// descriptor, or to the end of the text in memory if not. The first directive that fails ends the
// parse.
char *
hlv_conf_parse(hlv_conf_t *cf, hlv_str_t *filename)
{
    char             *rv;
    hlv_fd_t          fd;
    hlv_int_t         rc;
    hlv_buf_t         buf;
    hlv_conf_file_t  *prev, conf_file;
    enum {
        parse_file = 0,
        parse_block,
        parse_param
    } type;

    fd = HLV_INVALID_FILE;
    prev = NULL;

    if (filename) {

        /* open configuration file */

        /* a FIFO must not hold the reader in open() */
        fd = hlv_open_file(filename->data, HLV_FILE_RDONLY|HLV_FILE_NONBLOCK,
                           HLV_FILE_OPEN, 0);

        if (fd == HLV_INVALID_FILE) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                               hlv_open_file_n " \"%s\" failed",
                               filename->data);
            return HLV_CONF_ERROR;
        }

        // The new record is on this call's stack and linked to the outer one, so nested includes
        // form a chain that unwinds as the calls return.
        prev = cf->conf_file;

        cf->conf_file = &conf_file;

        hlv_memzero(&conf_file, sizeof(hlv_conf_file_t));

        if (hlv_fd_info(fd, &cf->conf_file->file.info) == HLV_FILE_ERROR) {
            // Logged without a position, because cf->conf_file already points to the zeroed
            // record, which has neither a name nor a line to report.
            hlv_log_error(HLV_LOG_EMERG, cf->log, hlv_errno,
                          hlv_fd_info_n " \"%s\" failed", filename->data);

            /*
             * without its size the reader cannot tell where the file
             * ends, so the file is not read at all
             */

            (void) hlv_close_file(fd);
            cf->conf_file = prev;
            return HLV_CONF_ERROR;
        }

        conf_file.parent = prev;

        // A refusal has already set cf->conf_file back to the parent, so closing the descriptor is
        // all that is left to do.
        if (hlv_conf_file_refused(cf, &conf_file, filename) != HLV_OK) {
            (void) hlv_close_file(fd);
            return HLV_CONF_ERROR;
        }

        // Has to be attached before the first jump to "failed", since the cleanup there looks at
        // buffer->start to decide whether there is memory to free.
        cf->conf_file->buffer = &buf;

        buf.start = (u_char *) hlv_alloc(HLV_CONF_BUFFER, cf->log);
        if (buf.start == NULL) {
            goto failed;
        }

        buf.pos = buf.start;
        // With pos equal to last the buffer counts as empty, so the first read of a token fills it
        // from the file.
        buf.last = buf.start;
        buf.end = buf.last + HLV_CONF_BUFFER;
        buf.temporary = 1;

        cf->conf_file->file.fd = fd;
        cf->conf_file->file.name.len = filename->len;
        cf->conf_file->file.name.data = filename->data;
        cf->conf_file->file.offset = 0;
        cf->conf_file->file.log = cf->log;
        cf->conf_file->line = 1;

        type = parse_file;

        if (hlv_dump_config && hlv_conf_add_dump(cf, filename) != HLV_OK) {
            goto failed;
        }

    } else if (cf->conf_file->file.fd != HLV_INVALID_FILE) {

        // A block shares the buffer, position and line counter of the file around it, so the outer
        // call goes on right after the "}" that ends this one.
        type = parse_block;

    } else {
        type = parse_param;
    }


    // Each pass handles one directive. The next pass reuses cf->args, so a setter that needs a
    // word later must copy its hlv_str_t.
    for ( ;; ) {
        rc = hlv_conf_read_token(cf);

        /*
         * hlv_conf_read_token() may return
         *
         *    HLV_ERROR             there is error
         *    HLV_OK                the token terminated by ";" was found
         *    HLV_CONF_BLOCK_START  the token terminated by "{" was found
         *    HLV_CONF_BLOCK_DONE   the "}" was found
         *    HLV_CONF_FILE_DONE    the configuration file is done
         */

        if (rc == HLV_ERROR) {
            goto done;
        }

        if (rc == HLV_CONF_BLOCK_DONE) {

            // A block has to be closed in the file that opened it. An included file starts in
            // parse_file mode even when the include stands inside a block, so a "}" at its top
            // level is an error and does not end the includer's block.
            if (type != parse_block) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "unexpected \"}\"");
                goto failed;
            }

            goto done;
        }

        if (rc == HLV_CONF_FILE_DONE) {

            // The other half of that rule: a file may not end while one of its blocks is open.
            if (type == parse_block) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "unexpected end of file, expecting \"}\"");
                goto failed;
            }

            goto done;
        }

        if (rc == HLV_CONF_BLOCK_START) {

            if (type == parse_param) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "block directives are not supported "
                                   "in -g option");
                goto failed;
            }
        }

        /* rc == HLV_OK || rc == HLV_CONF_BLOCK_START */

        if (cf->handler) {

            /*
             * the custom handler, i.e., that is used in the http's
             * "types { ... }" directive
             */

            if (rc == HLV_CONF_BLOCK_START) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "unexpected \"{\"");
                goto failed;
            }

            // The handler gets no command, just the words in cf->args. HLV_CONF_ERROR ends the
            // parse with no further message, while any other text it returns is logged below with
            // the position.
            rv = (*cf->handler)(cf, NULL, cf->handler_conf);
            if (rv == HLV_CONF_OK) {
                continue;
            }

            if (rv == HLV_CONF_ERROR) {
                goto failed;
            }

            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%s", rv);

            goto failed;
        }


        // The setter of a block directive is called from here and has to consume the body, by
        // calling hlv_conf_parse() without a filename. Otherwise this loop would read the body as
        // directives of its own level.
        rc = hlv_conf_handler(cf, rc);

        if (rc == HLV_ERROR) {
            goto failed;
        }
    }

// Falls through into the cleanup, which success and failure share.
failed:

    rc = HLV_ERROR;

done:

    // Only the call that opened a file owns a buffer and a descriptor. Block and memory modes
    // borrow theirs and must leave them alone.
    if (filename) {
        if (cf->conf_file->buffer->start) {
            hlv_free(cf->conf_file->buffer->start);
        }

        // A failed close turns even a complete parse into an error.
        if (hlv_close_file(fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                          hlv_close_file_n " %s failed",
                          filename->data);
            rc = HLV_ERROR;
        }

        // Must follow the cleanup, which still reaches the buffer through cf->conf_file, and must
        // come before the return, since the record goes away with this stack frame.
        cf->conf_file = prev;
    }

    if (rc == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Finds the command named by the first word and calls its setter. The modules are searched in
// order, and the first entry that has the name, a suitable module type and a suitable location
// decides the outcome. Argument last is the reader's result, HLV_OK for ";" or
// HLV_CONF_BLOCK_START for "{". The reader returns these two with at least one word in cf->args.
static hlv_int_t
hlv_conf_handler(hlv_conf_t *cf, hlv_int_t last)
{
    char           *rv;
    void           *conf, **confp;
    hlv_uint_t      i, found;
    hlv_str_t      *name;
    hlv_command_t  *cmd;
    hlv_module_t   *module;

    name = hlv_array_elts<hlv_str_t>(cf->args);

    found = 0;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = cf->cycle->modules[i];

        cmd = module->commands;
        if (cmd == NULL) {
            continue;
        }

        for ( /* void */ ; cmd->name.len; cmd++) {

            if (name->len != cmd->name.len) {
                continue;
            }

            if (hlv_memcmp(name->data, cmd->name.data, name->len) != 0) {
                continue;
            }

            // Set before the type and location tests, so that the end of the search can tell a
            // misplaced directive from an unknown one.
            found = 1;

            if (module->type != HLV_CONF_MODULE
                && module->type != cf->module_type)
            {
                // The search goes on, because another module may have a directive of the same name
                // that fits this place.
                continue;
            }

            /* is the directive's location right ? */

            if (!(cmd->type & cf->cmd_type)) {
                continue;
            }

            // The terminator must match the kind of directive: "{" after a simple one is refused
            // here, and ";" after a block directive is refused by the next test.
            if (!(cmd->type & HLV_CONF_BLOCK) && last != HLV_OK) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "directive \"%s\" is not terminated by \";\"",
                                   name->data);
                return HLV_ERROR;
            }

            if ((cmd->type & HLV_CONF_BLOCK) && last != HLV_CONF_BLOCK_START) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "directive \"%s\" has no opening \"{\"",
                                   name->data);
                return HLV_ERROR;
            }

            /* is the directive's argument count right ? */

            if (!(cmd->type & HLV_CONF_ANY)) {

                // The count in nelts includes the directive's name, so a flag with its single
                // value has 2, and "one or more" means at least 2.
                if (cmd->type & HLV_CONF_FLAG) {

                    if (cf->args->nelts != 2) {
                        goto invalid;
                    }

                } else if (cmd->type & HLV_CONF_1MORE) {

                    if (cf->args->nelts < 2) {
                        goto invalid;
                    }

                } else if (cmd->type & HLV_CONF_2MORE) {

                    if (cf->args->nelts < 3) {
                        goto invalid;
                    }

                } else if (cf->args->nelts > HLV_CONF_MAX_ARGS) {

                    // Tested before the table lookup, which uses nelts - 1 as its index.
                    goto invalid;

                } else if (!(cmd->type & argument_number[cf->args->nelts - 1]))
                {
                    // For example "include a.conf;" has nelts 2, so entry 1, HLV_CONF_TAKE1, is
                    // compared with the type. A type may combine several of these bits to accept
                    // several counts.
                    goto invalid;
                }
            }

            /* set up the directive's configuration context */

            conf = NULL;

            // What the setter receives depends on the type. A direct directive gets the module's
            // configuration itself, taken from the slot at the module's index.
            if (cmd->type & HLV_DIRECT_CONF) {
                conf = ((void **) cf->ctx)[module->index];

            } else if (cmd->type & HLV_MAIN_CONF) {
                // Here the setter gets the address of the slot, so it can create the configuration
                // and store the pointer there.
                conf = &(((void **) cf->ctx)[module->index]);

            } else if (cf->ctx) {
                // Otherwise cmd->conf is a byte offset into the context, where a pointer to an
                // array of configurations is found. The module's ctx_index picks the entry. If
                // that pointer is null, the setter gets a null conf.
                confp = *(void ***) ((char *) cf->ctx + cmd->conf);

                if (confp) {
                    conf = confp[module->ctx_index];
                }
            }

            rv = cmd->set(cf, cmd, conf);

            if (rv == HLV_CONF_OK) {
                return HLV_OK;
            }

            if (rv == HLV_CONF_ERROR) {
                return HLV_ERROR;
            }

            // A setter's text completes the sentence: "is duplicate" returned for a directive
            // named root is logged as "root" directive is duplicate.
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"%s\" directive %s", name->data, rv);

            return HLV_ERROR;
        }
    }

    if (found) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%s\" directive is not allowed here", name->data);

        return HLV_ERROR;
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "unknown directive \"%s\"", name->data);

    return HLV_ERROR;

invalid:

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "invalid number of arguments in \"%s\" directive",
                       name->data);

    return HLV_ERROR;
}


/*
 * The unread rest of a word moves to the buffer's start and the buffer is
 * filled up from the file; a word that fills the whole buffer is refused.
 * quote: the quote character of an open quoted word, or 0.
 */

static hlv_int_t
hlv_conf_refill(hlv_conf_t *cf, u_char **start, hlv_uint_t start_line,
    u_char quote)
{
    off_t       file_size;
    size_t      len;
    ssize_t     n, size;
    hlv_buf_t  *b, *dump;

    b = cf->conf_file->buffer;
    dump = cf->conf_file->dump;
    file_size = hlv_file_size(&cf->conf_file->file.info);

    // The reader calls this once pos has reached last, so these bytes are the part of the current
    // word that has been scanned but not yet stored.
    len = b->pos - *start;

    // The word takes up the whole buffer and leaves no room to read into. The line is set back to
    // where the word began, since a missing quote may only be noticed many lines further on.
    if (len == HLV_CONF_BUFFER) {
        cf->conf_file->line = start_line;

        if (quote == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "too long parameter \"%*s...\" started",
                               (size_t) 10, *start);
            return HLV_ERROR;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "too long parameter, probably "
                           "missing terminating \"%c\" character", quote);
        return HLV_ERROR;
    }

    if (len) {
        // The old and new places may overlap, hence a move and not a copy.
        hlv_memmove(b->start, *start, len);
    }

    // What is left of the file, by its size at open, limited next to the room behind the kept
    // bytes. With 30 bytes kept, the read goes to start + 30 and may fill the buffer less 30
    // bytes.
    size = (ssize_t) (file_size - cf->conf_file->file.offset);

    if (size > b->end - (b->start + len)) {
        size = b->end - (b->start + len);
    }

    n = hlv_read_file(&cf->conf_file->file, b->start + len, size,
                      cf->conf_file->file.offset);

    if (n == HLV_ERROR) {
        return HLV_ERROR;
    }

    // The size was already limited to what the file should still hold, so fewer bytes mean that it
    // has become shorter since it was opened. Parsing a cut-off text could silently change its
    // meaning, so it is refused.
    if (n != size) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "pread() returned only %z bytes instead of %z",
                           n, size);
        return HLV_ERROR;
    }

    // Scanning resumes at the first new byte. The kept part has been scanned and the reader's
    // flags already reflect it.
    b->pos = b->start + len;
    b->last = b->pos + n;
    *start = b->start;

    if (dump) {
        // Just the newly read bytes are appended, without the kept part, so each byte of the file
        // enters the dump once.
        dump->last = hlv_cpymem(dump->last, b->pos, size);
    }

    return HLV_OK;
}


/* the word from start to end joins cf->args, its escapes resolved */

static hlv_int_t
hlv_conf_push_word(hlv_conf_t *cf, u_char *start, u_char *end,
    hlv_uint_t start_line)
{
    u_char     *src, *dst;
    size_t      len;
    hlv_str_t  *word;

    /* no value may be taken for the shorter one before a NUL */

    if (memchr(start, '\0', end - start)) {
        cf->conf_file->line = start_line;
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "parameter \"%s...\" holds a NUL byte", start);
        return HLV_ERROR;
    }

    word = hlv_array_push_type<hlv_str_t>(cf->args);
    if (word == NULL) {
        return HLV_ERROR;
    }

    // Resolving escapes can only shorten a word, so its raw length is enough, with one byte more
    // for the closing NUL.
    word->data = hlv_pnalloc_type<u_char>(cf->pool, end - start + 1);
    if (word->data == NULL) {
        return HLV_ERROR;
    }

    // Each pass writes one byte, and len++ also runs after "continue", so len counts the bytes
    // written. The four raw bytes a\tb become three: a, a tab and b.
    for (dst = word->data, src = start, len = 0; src < end; len++) {
        if (*src == '\\') {
            // A backslash before any other character is kept: \d stays two bytes, which lets
            // regular expressions through unchanged.
            switch (src[1]) {
            case '"':
            case '\'':
            case '\\':
                // Steps over the backslash, and the character behind it is copied below without
                // being looked at again, so \\n gives a backslash and an n, not a line feed.
                src++;
                break;

            case 't':
                *dst++ = '\t';
                src += 2;
                continue;

            case 'r':
                *dst++ = '\r';
                src += 2;
                continue;

            case 'n':
                *dst++ = '\n';
                src += 2;
                continue;
            }

        }
        *dst++ = *src++;
    }
    *dst = '\0';
    word->len = len;

    return HLV_OK;
}


// Scans one character at a time until a directive or block ends, pushing each finished word to
// cf->args. The position stays in the shared buffer between calls, so the next call, even from a
// nested parse, goes on where this one stopped. Reaching the end of the text is fine only between
// directives.
static hlv_int_t
hlv_conf_read_token(hlv_conf_t *cf)
{
    u_char      *start, ch;
    off_t        file_size;
    hlv_uint_t   found, need_space, last_space, sharp_comment, variable;
    hlv_uint_t   quoted, s_quoted, d_quoted, start_line;
    hlv_buf_t   *b;

    found = 0;
    // The flags are the scanner's state: last_space is set between words, need_space after a
    // closing quote, quoted after a backslash, variable after "$", and found when a word is
    // complete.
    need_space = 0;
    last_space = 1;
    sharp_comment = 0;
    variable = 0;
    quoted = 0;
    s_quoted = 0;
    d_quoted = 0;

    cf->args->nelts = 0;
    b = cf->conf_file->buffer;
    // Marks the first byte of the current word. hlv_conf_refill() moves that byte to the front of
    // the buffer and updates this pointer.
    start = b->pos;
    start_line = cf->conf_file->line;

    file_size = hlv_file_size(&cf->conf_file->file.info);

    for ( ;; ) {

        if (b->pos >= b->last) {

            if (cf->conf_file->file.offset >= file_size) {

                // Words already collected, or a word still open, mean that the directive lacks its
                // terminator. A comment on a last line without a line feed leaves last_space set,
                // so it ends the file normally.
                if (cf->args->nelts > 0 || !last_space) {

                    if (cf->conf_file->file.fd == HLV_INVALID_FILE) {
                        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                           "unexpected end of parameter, "
                                           "expecting \";\"");
                        return HLV_ERROR;
                    }

                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                  "unexpected end of file, "
                                  "expecting \";\" or \"}\"");
                    return HLV_ERROR;
                }

                return HLV_CONF_FILE_DONE;
            }

            // The open quote, if there is one, is passed on so that an overlong word can be
            // reported as a probably missing quote.
            if (hlv_conf_refill(cf, &start, start_line,
                                d_quoted ? '"' : (s_quoted ? '\'' : 0))
                != HLV_OK)
            {
                return HLV_ERROR;
            }
        }

        ch = *b->pos++;

        // Counted before any state is examined, so line feeds inside comments, quoted words and
        // escapes keep the line number right.
        if (ch == LF) {
            cf->conf_file->line++;

            if (sharp_comment) {
                sharp_comment = 0;
            }
        }

        if (sharp_comment) {
            /* nothing of a comment is kept across a refill of the buffer */
            start = b->pos;
            continue;
        }

        if (quoted) {
            // The character after a backslash belongs to the word whatever it is, so a\;b does not
            // end at the ";". Here it is merely passed over, and hlv_conf_push_word() resolves the
            // escape later.
            quoted = 0;
            continue;
        }

        // A closing quote must be followed by a space, ";", "{" or ")". Text such as "a"b is
        // refused rather than joined into one word.
        if (need_space) {
            if (ch == ' ' || ch == '\t' || ch == CR || ch == LF) {
                last_space = 1;
                need_space = 0;
                continue;
            }

            if (ch == ';') {
                return HLV_OK;
            }

            if (ch == '{') {
                return HLV_CONF_BLOCK_START;
            }

            // Allows a condition such as ($a = "b") with no space before the bracket: b and )
            // become two words.
            if (ch == ')') {
                /* the ')' starts the next word, below */
                last_space = 1;
                need_space = 0;

            } else {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "unexpected \"%c\"", ch);
                return HLV_ERROR;
            }
        }

        if (last_space) {

            // Moves along with every blank, so that it ends up on the first character of the word
            // and start_line holds that character's line.
            start = b->pos - 1;
            start_line = cf->conf_file->line;

            if (ch == ' ' || ch == '\t' || ch == CR || ch == LF) {
                continue;
            }

            switch (ch) {

            case ';':
            case '{':
                // A terminator needs a directive before it, so a lone ";" or "{" is an error.
                if (cf->args->nelts == 0) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "unexpected \"%c\"", ch);
                    return HLV_ERROR;
                }

                if (ch == '{') {
                    return HLV_CONF_BLOCK_START;
                }

                return HLV_OK;

            case '}':
                // A "}" cannot stand in for the missing ";" of the last directive in a block.
                if (cf->args->nelts != 0) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "unexpected \"}\"");
                    return HLV_ERROR;
                }

                return HLV_CONF_BLOCK_DONE;

            case '#':
                // A comment can start only where a word could: in a#b the "#" is an ordinary
                // character.
                sharp_comment = 1;
                continue;

            case '\\':
                // The backslash remains part of the word, since start still points to it, and
                // hlv_conf_push_word() needs to see it.
                quoted = 1;
                last_space = 0;
                continue;

            case '"':
                // The opening quote is left out of the word. Quotes have this meaning only at the
                // start of a word, so in a"b the quote is kept as text.
                start++;
                d_quoted = 1;
                last_space = 0;
                continue;

            case '\'':
                start++;
                s_quoted = 1;
                last_space = 0;
                continue;

            case '$':
                // Remembered so that the "{" of a variable written as ${name} is not taken for the
                // start of a block.
                variable = 1;
                last_space = 0;
                continue;

            default:
                last_space = 0;
            }

        } else {
            // The flag stays set here and is cleared by the next ordinary character. In ${a} the
            // "$" sets it, the "{" is passed over, the "a" clears it, and the "}" is plain text
            // because it does not start a word.
            if (ch == '{' && variable) {
                continue;
            }

            variable = 0;

            if (ch == '\\') {
                quoted = 1;
                continue;
            }

            if (ch == '$') {
                variable = 1;
                continue;
            }

            // Inside quotes only the matching quote ends the word, so blanks, ";", "{" and the
            // other kind of quote are kept.
            if (d_quoted) {
                if (ch == '"') {
                    d_quoted = 0;
                    need_space = 1;
                    found = 1;
                }

            } else if (s_quoted) {
                if (ch == '\'') {
                    s_quoted = 0;
                    need_space = 1;
                    found = 1;
                }

            } else if (ch == ' ' || ch == '\t' || ch == CR || ch == LF
                       || ch == ';' || ch == '{')
            {
                last_space = 1;
                found = 1;
            }

            if (found) {

                // The end excludes the character just read, be it a blank, a terminator or the
                // closing quote. An empty pair of quotes therefore gives a word of length 0, which
                // still counts as an argument.
                if (hlv_conf_push_word(cf, start, b->pos - 1, start_line)
                    != HLV_OK)
                {
                    return HLV_ERROR;
                }

                // An unquoted word and its directive may end on the same character, as in "a b;".
                // After a quoted word ch is the quote, so neither test applies and need_space
                // deals with the terminator on the next pass.
                if (ch == ';') {
                    return HLV_OK;
                }

                if (ch == '{') {
                    return HLV_CONF_BLOCK_START;
                }

                /* the word ended: a refill from here keeps none of it */
                start = b->pos;
                found = 0;
            }
        }
    }
}


// Parses the named file, or each file matching a pattern, as if it stood in place of the
// directive. The command context in cf is left as it is, so the included text obeys the rules of
// the surrounding block.
char *
hlv_conf_include(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char        *rv;
    hlv_int_t    n;
    hlv_str_t   *value, file, name;
    hlv_glob_t   gl;

    (void) cmd;
    (void) conf;

    value = hlv_array_elts<hlv_str_t>(cf->args);
    // Copied out of the array, because the nested parse overwrites cf->args with the words it
    // reads.
    file = value[1];

    if (hlv_conf_full_name(cf->cycle, &file, 1) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // A plain name goes straight to the parser, so a file that cannot be opened is an error.
    if (strpbrk((char *) file.data, "*?[") == NULL) {
        return hlv_conf_parse(cf, &file);
    }

    hlv_memzero(&gl, sizeof(hlv_glob_t));

    gl.pattern = file.data;
    gl.log = cf->log;
    gl.test = 1;

    if (hlv_open_glob(&gl) != HLV_OK) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                           hlv_open_glob_n " \"%s\" failed", file.data);
        return HLV_CONF_ERROR;
    }

    // Remains the result when the pattern gives no names at all, so such an include succeeds.
    rv = HLV_CONF_OK;

    for ( ;; ) {
        n = hlv_read_glob(&gl, &name);

        if (n != HLV_OK) {
            break;
        }

        // The file gets the real length, and the raised name.len makes the copy include the
        // closing NUL. For "a.conf" file.len is 6 and 7 bytes are copied, as the open call needs a
        // terminated string.
        file.len = name.len++;
        file.data = hlv_pstrdup(cf->pool, &name);
        if (file.data == NULL) {
            rv = HLV_CONF_ERROR;
            break;
        }

        rv = hlv_conf_parse(cf, &file);

        // The first file that fails ends the include, but the glob is still closed below.
        if (rv != HLV_CONF_OK) {
            break;
        }
    }

    hlv_close_glob(&gl);

    return rv;
}


// Completes a name in place, against the configuration prefix if conf_prefix is nonzero and
// against the general prefix otherwise.
hlv_int_t
hlv_conf_full_name(hlv_cycle_t *cycle, hlv_str_t *name, hlv_uint_t conf_prefix)
{
    hlv_str_t  *prefix;

    prefix = conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    return hlv_get_full_name(cycle->pool, prefix, name);
}


/* the first entry of the registry that satisfies test, or null */
template <typename Test>
static hlv_open_file_t *
hlv_conf_walk_open_files(hlv_cycle_t *cycle, Test test)
{
    for (hlv_open_file_t &file :
         hlv_list_items<hlv_open_file_t>(&cycle->open_files))
    {
        if (test(&file)) {
            return &file;
        }
    }

    return NULL;
}


// Registers a file without opening it: a named entry starts with an invalid descriptor. Asking
// again for the same full name returns the same entry, so all its users share one descriptor.
// Returns null when memory or the name's completion fails.
hlv_open_file_t *
hlv_conf_open_file(hlv_cycle_t *cycle, hlv_str_t *name)
{
    hlv_str_t         full;
    hlv_open_file_t  *file;

    hlv_str_null(&full);

    if (name->len) {
        // A copy is completed, so the caller's name stays as it was.
        full = *name;

        if (hlv_conf_full_name(cycle, &full, 0) != HLV_OK) {
            return NULL;
        }

        file = hlv_conf_walk_open_files(cycle, [&](hlv_open_file_t *f) {
            return full.len == f->name.len
                   && hlv_memcmp(full.data, f->name.data, full.len) == 0;
        });

        // The entry comes back as its earlier users left it, with any flush handler and data they
        // have set.
        if (file) {
            return file;
        }
    }

    file = hlv_list_push_type<hlv_open_file_t>(&cycle->open_files);
    if (file == NULL) {
        return NULL;
    }

    if (name->len) {
        file->fd = HLV_INVALID_FILE;
        file->name = full;

    } else {
        /* standard error: never shared, never reopened */
        file->fd = hlv_stderr;
        file->name = *name;
    }

    file->flush = NULL;
    file->data = NULL;

    return file;
}


void
hlv_conf_flush_files(hlv_cycle_t *cycle)
{
    (void) hlv_conf_walk_open_files(cycle, [&](hlv_open_file_t *f) {
        if (f->flush) {
            f->flush(f, cycle->log);
        }

        // Reports no match, so the walk visits every entry instead of stopping at the first.
        return false;
    });
}


// Builds the message, appends the system error if err is nonzero, and logs it with as much
// position as is known: none without a current file, "in command line" for text in memory, or name
// and line, such as "in a.conf:12".
void
hlv_conf_log_error_unchecked(hlv_uint_t level, hlv_conf_t *cf, hlv_err_t err,
    const char *fmt, ...)
{
    u_char   errstr[HLV_MAX_CONF_ERRSTR], *p, *last;
    size_t   len;
    va_list  args;

    last = errstr + HLV_MAX_CONF_ERRSTR;

    va_start(args, fmt);
    p = hlv_vslprintf(errstr, last, fmt, args);
    va_end(args);

    if (err) {
        p = hlv_log_errno(p, last, err);
    }

    // The text is printed by its length through %*s, so the buffer needs no closing NUL.
    len = p - errstr;

    if (cf->conf_file == NULL) {
        hlv_log_error(level, cf->log, 0, "%*s", len, errstr);
        return;
    }

    if (cf->conf_file->file.fd == HLV_INVALID_FILE) {
        hlv_log_error(level, cf->log, 0, "%*s in command line", len, errstr);
        return;
    }

    hlv_log_error(level, cf->log, 0, "%*s in %s:%ui", len, errstr,
                  cf->conf_file->file.name.data, cf->conf_file->line);
}


/* a setter's last step: the post handler, when the directive has one */
static char *
hlv_conf_run_post(hlv_conf_t *cf, hlv_command_t *cmd, void *field)
{
    hlv_conf_post_t  *post;

    if (cmd->post) {
        // The handler receives the post structure itself along with the stored field, which is how
        // hlv_conf_check_num_bounds() gets at its limits.
        post = (hlv_conf_post_t *) cmd->post;
        return post->post_handler(cf, post, field);
    }

    return HLV_CONF_OK;
}


// Stores 1 for "on" and 0 for "off", in either letter case. The field must be preset to
// HLV_CONF_UNSET, since any other value is taken for an earlier setting.
char *
hlv_conf_set_flag_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t        *value;
    hlv_flag_t       *fp;

    fp = hlv_conf_field<hlv_flag_t>(conf, cmd);

    if (*fp != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcasecmp(value[1].data, (u_char *) "on") == 0) {
        *fp = 1;

    } else if (hlv_strcasecmp(value[1].data, (u_char *) "off") == 0) {
        *fp = 0;

    } else {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                     "invalid value \"%s\" in \"%s\" directive, "
                     "it must be \"on\" or \"off\"",
                     value[1].data, cmd->name.data);
        return HLV_CONF_ERROR;
    }

    return hlv_conf_run_post(cf, cmd, fp);
}


// A null data pointer means unset, so the field must start out zeroed. An empty value still has a
// data pointer, so repeating the directive after it is reported as a duplicate. The string shares
// the word's bytes, which were allocated from cf->pool.
char *
hlv_conf_set_str_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t        *field, *value;

    field = hlv_conf_field<hlv_str_t>(conf, cmd);

    if (field->data) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    *field = value[1];

    return hlv_conf_run_post(cf, cmd, field);
}


// Each use of the directive adds one string, so repeating it is not an error. The array is created
// on first use, which is recognised by HLV_CONF_UNSET_PTR, so the field must be preset to that.
// The post handler sees the new element, not the array.
char *
hlv_conf_set_str_array_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t         *value, *s;
    hlv_array_t      **a;

    a = hlv_conf_field<hlv_array_t *>(conf, cmd);

    if (*a == HLV_CONF_UNSET_PTR) {
        *a = hlv_array_create(cf->pool, 4, sizeof(hlv_str_t));
        if (*a == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    s = hlv_array_push_type<hlv_str_t>(*a);
    if (s == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    *s = value[1];

    return hlv_conf_run_post(cf, cmd, s);
}


// Works like the string array setter but adds a pair, so the directive must be declared with two
// arguments. Here both null and HLV_CONF_UNSET_PTR count as not yet created.
char *
hlv_conf_set_keyval_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t         *value;
    hlv_array_t      **a;
    hlv_keyval_t      *kv;

    a = hlv_conf_field<hlv_array_t *>(conf, cmd);

    if (*a == NULL || *a == HLV_CONF_UNSET_PTR) {
        *a = hlv_array_create(cf->pool, 4, sizeof(hlv_keyval_t));
        if (*a == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    kv = hlv_array_push_type<hlv_keyval_t>(*a);
    if (kv == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    kv->key = value[1];
    kv->value = value[2];

    return hlv_conf_run_post(cf, cmd, kv);
}


/*
 * The numeric setters differ only in the width of the field and the
 * parser; every parser returns -1, all ones in the field's width, for
 * an invalid value, which is also what "unset" looks like.
 */
template <typename T, typename Parse>
static char *
hlv_conf_set_parsed_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf,
    Parse parse, const char *invalid)
{
    T                *field;
    hlv_str_t        *value;

    field = hlv_conf_field<T>(conf, cmd);

    // The field must be preset to the unset value of its type, or the first use would already be
    // reported as a duplicate.
    if (!hlv_conf_is_unset(*field)) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    *field = (T) parse(&value[1]);

    // This one test catches invalid input for every width: for "abc" the parser returns -1, the
    // cast makes it all ones in T, and that is the unset value.
    if (hlv_conf_is_unset(*field)) {
        return (char *) invalid;
    }

    return hlv_conf_run_post(cf, cmd, field);
}


char *
hlv_conf_set_num_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return hlv_conf_set_parsed_slot<hlv_int_t>(cf, cmd, conf,
        [](hlv_str_t *v) { return hlv_atoi(v->data, v->len); },
        "invalid number");
}


char *
hlv_conf_set_size_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return hlv_conf_set_parsed_slot<size_t>(cf, cmd, conf, hlv_parse_size,
                                            "invalid value");
}


char *
hlv_conf_set_off_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return hlv_conf_set_parsed_slot<off_t>(cf, cmd, conf, hlv_parse_offset,
                                           "invalid value");
}


char *
hlv_conf_set_msec_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    // The second argument of hlv_parse_time() chooses the unit of the result: 0 here for
    // milliseconds, 1 in the next setter for seconds.
    return hlv_conf_set_parsed_slot<hlv_msec_t>(cf, cmd, conf,
        [](hlv_str_t *v) { return hlv_parse_time(v, 0); }, "invalid value");
}


char *
hlv_conf_set_sec_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return hlv_conf_set_parsed_slot<time_t>(cf, cmd, conf,
        [](hlv_str_t *v) { return hlv_parse_time(v, 1); }, "invalid value");
}


// Reads a count and a size, as in "4 8k", so the directive needs two arguments. A count of 0 means
// unset, so the field must start out zeroed. No post handler is run.
char *
hlv_conf_set_bufs_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t   *value;
    hlv_bufs_t  *bufs;

    bufs = hlv_conf_field<hlv_bufs_t>(conf, cmd);
    if (bufs->num) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    bufs->num = hlv_atoi(value[1].data, value[1].len);
    // Zero is refused along with unparsable text, because a stored 0 would look unset and let a
    // second use pass.
    if (bufs->num == HLV_ERROR || bufs->num == 0) {
        return (char *) "invalid value";
    }

    bufs->size = hlv_parse_size(&value[2]);
    if (bufs->size == (size_t) HLV_ERROR || bufs->size == 0) {
        return (char *) "invalid value";
    }

    return HLV_CONF_OK;
}


// Stores the number that belongs to a word. Here cmd->post is not a handler but a table of names
// and values that ends with an empty name. Letter case is ignored, and the field must be preset to
// HLV_CONF_UNSET_UINT.
char *
hlv_conf_set_enum_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_uint_t       *np, i;
    hlv_str_t        *value;
    hlv_conf_enum_t  *e;

    np = hlv_conf_field<hlv_uint_t>(conf, cmd);

    if (*np != HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);
    e = (hlv_conf_enum_t *) cmd->post;

    for (i = 0; e[i].name.len != 0; i++) {
        if (e[i].name.len != value[1].len
            || hlv_strcasecmp(e[i].name.data, value[1].data) != 0)
        {
            continue;
        }

        *np = e[i].value;

        return HLV_CONF_OK;
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "invalid value \"%s\"", value[1].data);

    return HLV_CONF_ERROR;
}


// Combines the bits of all the arguments, looked up in the table at cmd->post. They are added to
// what the field already holds, so it needs a meaningful start value such as 0, and repeated
// directives accumulate.
char *
hlv_conf_set_bitmask_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_uint_t          *np, i, m;
    hlv_str_t           *value;
    hlv_conf_bitmask_t  *mask;


    np = hlv_conf_field<hlv_uint_t>(conf, cmd);
    value = hlv_array_elts<hlv_str_t>(cf->args);
    mask = (hlv_conf_bitmask_t *) cmd->post;

    for (i = 1; i < cf->args->nelts; i++) {
        for (m = 0; mask[m].name.len != 0; m++) {

            if (mask[m].name.len != value[i].len
                || hlv_strcasecmp(mask[m].name.data, value[i].data) != 0)
            {
                continue;
            }

            // A value counts as repeated as soon as one of its bits is set. That brings a warning
            // and leaves the field alone, but the parse goes on.
            if (*np & mask[m].mask) {
                hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                                   "duplicate value \"%s\"", value[i].data);

            } else {
                *np |= mask[m].mask;
            }

            break;
        }

        // A match leaves the inner loop with m on a named entry, so an empty name here means that
        // the table ran out.
        if (mask[m].name.len == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%s\"", value[i].data);

            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


// Splits an argument of the form name=value by a list of known names and returns the id of the one
// that matches, or HLV_DECLINED. The value points into the argument and is not copied. With the
// name "max", "max=10" gives "10" with length 2, and "max=" matches with an empty value.
hlv_int_t
hlv_conf_match_param(const hlv_str_t *arg, const hlv_conf_param_name_t *params,
    hlv_str_t *value)
{
    const hlv_conf_param_name_t  *p;

    for (p = params; p->name.len; p++) {
        // The length test comes first, so that the byte after the name exists. Testing that byte
        // for "=" keeps "maximum=1" from matching "max".
        if (arg->len > p->name.len
            && arg->data[p->name.len] == '='
            && hlv_strncmp(arg->data, p->name.data, p->name.len) == 0)
        {
            value->data = arg->data + p->name.len + 1;
            value->len = arg->len - p->name.len - 1;
            return p->id;
        }
    }

    return HLV_DECLINED;
}


// A post handler that only warns and lets the setting stand, as the setter has stored the value
// before calling it.
char *
hlv_conf_deprecated(hlv_conf_t *cf, void *post, void *data)
{
    hlv_conf_deprecated_t  *d = (hlv_conf_deprecated_t *) post;

    (void) data;

    hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                       "the \"%s\" directive is deprecated, "
                       "use the \"%s\" directive instead",
                       d->old_name, d->new_name);

    return HLV_CONF_OK;
}


// A post handler that checks a number after it has been stored. It reads the field as hlv_int_t,
// so it fits hlv_conf_set_num_slot() and not setters with a field of another width. Both limits
// are inclusive.
char *
hlv_conf_check_num_bounds(hlv_conf_t *cf, void *post, void *data)
{
    hlv_conf_num_bounds_t  *bounds = (hlv_conf_num_bounds_t *) post;
    hlv_int_t  *np = (hlv_int_t *) data;

    // A high of -1 means no upper limit: with low 1 and high -1, 1 and anything above it pass and
    // 0 is refused.
    if (bounds->high == -1) {
        if (*np >= bounds->low) {
            return HLV_CONF_OK;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "value must be equal to or greater than %i",
                           bounds->low);

        return HLV_CONF_ERROR;
    }

    if (*np >= bounds->low && *np <= bounds->high) {
        return HLV_CONF_OK;
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "value must be between %i and %i",
                       bounds->low, bounds->high);

    return HLV_CONF_ERROR;
}
