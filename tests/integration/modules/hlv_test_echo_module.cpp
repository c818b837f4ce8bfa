/*
 * A module the tests build apart from the program and load with
 * load_module: a listening socket whose connections get back what they
 * send, and a configured path whose manager and loader jobs note each run
 * in a file, so that the process cycles can be watched from outside.
 *
 *     echo_listen 127.0.0.1:PORT [reuseport];
 *     echo_cache  DIRECTORY  MARKFILE  [DELAY_MS];
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


// One struct per cycle links the directives to the jobs: echo_listen appends to its listening
// array, echo_cache fills in the rest, and echo_manager and echo_loader get the same struct back
// through path->data. Without echo_cache, path stays NULL and no job is registered.
typedef struct {
    hlv_array_t    listening;     /* of hlv_listening_t * */
    hlv_path_t    *path;
    hlv_str_t      mark;
    hlv_msec_t     delay;
} echo_conf_t;


static void *
echo_create_conf(hlv_cycle_t *cycle)
{
    echo_conf_t  *ecf;

    ecf = hlv_pcalloc_type<echo_conf_t>(cycle->pool);
    if (ecf == NULL) {
        return NULL;
    }

    if (hlv_array_init(&ecf->listening, cycle->pool, 1,
                       sizeof(hlv_listening_t *))
        != HLV_OK)
    {
        return NULL;
    }

    return ecf;
}


static void
echo_close(hlv_connection_t *c)
{
    // The pool is fetched before the connection is given up and destroyed after it, since the
    // close may still log through c->log, which can live in that pool.
    hlv_pool_t  *pool = c->pool;

    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    hlv_close_connection(c);
    hlv_destroy_pool(pool);
}


static void
echo_read(hlv_event_t *rev)
{
    u_char             buf[1024];
    ssize_t            n;
    hlv_connection_t  *c = (hlv_connection_t *) rev->data;

    if (c->close || rev->timedout) {
        /* the graceful shutdown ran out of time, or the client is idle */
        echo_close(c);
        return;
    }

    // Reads until the socket is empty, because an edge-triggered event is not repeated for bytes
    // already queued. With 2500 bytes waiting, full reads give 1024, 1024 and 452, then HLV_AGAIN.
    for ( ;; ) {
        n = c->recv(c, buf, sizeof(buf));

        if (n == HLV_AGAIN) {
            /* as any protocol does, an idle client is timed out */
            hlv_add_timer(rev, 60000);

            if (hlv_handle_read_event(rev, 0) != HLV_OK) {
                echo_close(c);
            }
            return;
        }

        if (n == HLV_ERROR || n == 0) {
            echo_close(c);
            return;
        }

        // A short or refused send ends the connection: buf is on the stack and nothing keeps the
        // unsent rest for echo_write. A client that sends much without reading its echoes is
        // therefore cut off.
        if (c->send(c, buf, n) != n) {
            echo_close(c);
            return;
        }
    }
}


// Does nothing, as echo_read sends at once and leaves no output pending, but a writable event
// still needs a handler to call.
static void
echo_write(hlv_event_t *wev)
{
    (void) wev;
}


static void
echo_init_connection(hlv_connection_t *c)
{
    c->read->handler = echo_read;
    c->write->handler = echo_write;

    // Called directly, since data may already be waiting; if none is, this first pass sets the
    // idle timer and registers the read event.
    echo_read(c->read);
}


static char *
echo_listen(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    echo_conf_t       *ecf = (echo_conf_t *) conf;
    hlv_str_t         *value;
    hlv_url_t          u;
    hlv_listening_t   *ls, **lsp;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    hlv_memzero(&u, sizeof(hlv_url_t));
    u.url = value[1];
    u.listen = 1;

    if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
        return (char *) "has an invalid address";
    }

    ls = hlv_create_listening(cf, &u.sockaddr.sockaddr, u.socklen);
    if (ls == NULL) {
        return (char *) HLV_CONF_ERROR;
    }

    ls->handler = echo_init_connection;
    // Small is enough, as echo_read keeps its data on the stack.
    ls->pool_size = 256;

    // nelts counts the directive name too, so 3 means that the optional parameter was given.
    if (cf->args->nelts == 3) {
        // The length is compared first, so that a mere prefix such as "reuse" (5 characters
        // against 9) is refused.
        if (value[2].len != sizeof("reuseport") - 1
            || hlv_strncmp(value[2].data, "reuseport", value[2].len) != 0)
        {
            return (char *) "has an invalid parameter";
        }

        /* the event settings clone it: one socket per worker */
        ls->reuseport = 1;
    }

    /* connections log to the configuration's error log */
    ls->logp = &cf->cycle->new_log;

    lsp = (hlv_listening_t **) hlv_array_push(&ecf->listening);
    if (lsp == NULL) {
        return (char *) HLV_CONF_ERROR;
    }

    *lsp = ls;

    return HLV_CONF_OK;
}


static void
echo_mark(echo_conf_t *ecf, const char *what)
{
    u_char    line[64], *p;
    hlv_fd_t  fd;

    // O_APPEND puts each line at the current end, so processes sharing the file do not overwrite
    // each other's marks.
    fd = open((char *) ecf->mark.data, O_WRONLY|O_APPEND|O_CREAT, 0666);
    if (fd == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_errno,
                      "open() \"%V\" failed", &ecf->mark);
        return;
    }

    // hlv_sprintf is given no limit: "manager", a space, a 20-digit pid and the newline take 29 of
    // the 64 bytes, but a longer text must be checked against line.
    p = hlv_sprintf(line, "%s %P\n", what, hlv_pid);
    (void) !write(fd, line, p - line);
    close(fd);
}


static hlv_msec_t
echo_manager(void *data)
{
    echo_conf_t  *ecf = (echo_conf_t *) data;

    echo_mark(ecf, "manager");

    return ecf->delay;
}


static void
echo_loader(void *data)
{
    echo_mark((echo_conf_t *) data, "loader");
}


static char *
echo_cache(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    echo_conf_t  *ecf = (echo_conf_t *) conf;
    hlv_str_t    *value;
    hlv_int_t     n;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ecf->path = hlv_pcalloc_type<hlv_path_t>(cf->pool);
    if (ecf->path == NULL) {
        return (char *) HLV_CONF_ERROR;
    }

    ecf->path->name = value[1];
    ecf->mark = value[2];
    ecf->delay = 100;

    if (cf->args->nelts == 4) {
        n = hlv_atoi(value[3].data, value[3].len);
        // HLV_ERROR stands for text that is not a number; "250" gives 250, and 0 is accepted.
        if (n == HLV_ERROR) {
            return (char *) "has an invalid delay";
        }
        ecf->delay = n;
    }

    // Both names are made full before the path is registered, so the jobs do not depend on the
    // working directory.
    if (hlv_conf_full_name(cf->cycle, &ecf->path->name, 0) != HLV_OK
        || hlv_conf_full_name(cf->cycle, &ecf->mark, 0) != HLV_OK)
    {
        return (char *) HLV_CONF_ERROR;
    }

    ecf->path->manager = echo_manager;
    ecf->path->loader = echo_loader;
    ecf->path->data = ecf;
    ecf->path->conf_file = cf->conf_file->file.name.data;
    ecf->path->line = cf->conf_file->line;

    if (hlv_add_path(cf, &ecf->path) != HLV_OK) {
        return (char *) HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// The TAKE flags guarantee the arguments that the setters index without checking: value[1] for
// echo_listen, value[1] and value[2] for echo_cache.
static hlv_command_t  echo_commands[] = {
    { .name = hlv_string("echo_listen"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1|HLV_CONF_TAKE2,
      .set = echo_listen },

    { .name = hlv_string("echo_cache"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE2|HLV_CONF_TAKE3,
      .set = echo_cache },

      hlv_null_command
};


// There is no init_conf, so the default delay is set in echo_cache itself.
static hlv_core_module_t  echo_ctx = {
    .name = hlv_string("echo"),
    .create_conf = echo_create_conf,
};


hlv_module_t  hlv_test_echo_module = {
    .ctx = &echo_ctx,
    .commands = echo_commands,
    .type = HLV_CORE_MODULE,
};


extern "C" {

// Looked up by name in the loaded library, hence the C linkage; both arrays end with NULL and must
// keep the same order.
hlv_module_t  *hlv_modules[] = { &hlv_test_echo_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_echo_module", NULL };

}
