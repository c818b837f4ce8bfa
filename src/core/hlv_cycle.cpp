/*
 * Loads a configuration into a new cycle and replaces the old one with it, reusing listening
 * sockets and shared zones that match. hlv_init_cycle() drives this in a fixed order: create,
 * read, open files, set up zones, take over and open sockets, initialize modules, release. Until
 * the modules are initialized a failure is rolled back and the old cycle's zones, sockets and
 * files stay open. A process that goes on serving old connections keeps the old cycle in
 * hlv_old_cycles, which a timer empties. The rest handles pid files, signalling, log reopening and
 * the shutdown timer.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


/* a zone's smallest chunk is 8 bytes */
static const size_t  hlv_zone_min_shift = 3;

static hlv_shm_zone_t *hlv_shm_zone_find(hlv_list_t *zones, hlv_str_t *name);
static hlv_uint_t hlv_shm_zone_reused(hlv_shm_zone_t *zone,
    hlv_cycle_t *other);
static hlv_int_t hlv_init_zone_pool(hlv_cycle_t *cycle,
    hlv_shm_zone_t *shm_zone);
static void hlv_take_listening_sockets(hlv_cycle_t *cycle,
    hlv_cycle_t *old_cycle);
static void hlv_close_open_files(hlv_list_t *files, hlv_log_t *log);
static void hlv_keep_old_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle);
static void hlv_clean_old_cycles(hlv_event_t *ev);
static void hlv_shutdown_timer_handler(hlv_event_t *ev);
static hlv_int_t hlv_cycle_read_conf(hlv_cycle_t *cycle, hlv_conf_t *conf);
static hlv_int_t hlv_cycle_pidfile(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle);
static hlv_int_t hlv_open_cycle_files(hlv_cycle_t *cycle);
static hlv_int_t hlv_init_shared_zones(hlv_cycle_t *cycle,
    hlv_cycle_t *old_cycle, hlv_log_t *log);
static void hlv_release_old_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle,
    hlv_log_t *log);
static void hlv_rollback_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle,
    hlv_log_t *log);


volatile hlv_cycle_t  *hlv_cycle;
// The elements live in hlv_temp_pool. A slot is set to NULL once its cycle is destroyed, and the
// count returns to 0 when the pool goes.
hlv_array_t            hlv_old_cycles;

// NULL means that no old cycle is being kept and that hlv_old_cycles has no storage;
// hlv_keep_old_cycle() then sets up both again.
static hlv_pool_t     *hlv_temp_pool;
static hlv_event_t     hlv_cleaner_event;
static hlv_event_t     hlv_shutdown_event;

// Under a test the pid file is opened but not written, the listening sockets are not configured,
// and a rollback leaves them alone.
hlv_uint_t             hlv_test_config;
hlv_uint_t             hlv_dump_config;
hlv_uint_t             hlv_quiet_mode;


/* the cleaner event's data: a connection that is never open */
static hlv_connection_t  dumb;


/*
 * A configuration load: a new cycle is created from the old one, the
 * configuration read into it, its files, shared zones and sockets opened,
 * and then either what the old cycle holds and the new one does not is
 * released, or, on a failure, what the new one opened is undone.
 */

hlv_cycle_t *
hlv_init_cycle(hlv_cycle_t *old_cycle)
{
    char               **senv;
    hlv_log_t           *log;
    hlv_time_t          *tp;
    hlv_conf_t           conf;
    hlv_cycle_t         *cycle;
    hlv_core_conf_t     *ccf;

    hlv_timezone_update();

    /* force localtime update with a new timezone */

    tp = hlv_timeofday();
    tp->sec = 0;

    hlv_time_update();

    // The old log is kept apart because cycle->log is switched to the new one midway, while the
    // release and the rollback still report to the old. Its last use comes before the old pool is
    // destroyed.
    log = old_cycle->log;

    cycle = hlv_create_cycle(old_cycle);
    if (cycle == NULL) {
        return NULL;
    }

    // Reading the configuration may replace environ. A failure there does not go through
    // hlv_rollback_cycle(), so the pointer is put back by hand.
    senv = environ;

    if (hlv_cycle_read_conf(cycle, &conf) != HLV_OK) {
        environ = senv;

        // The pool is NULL when reading failed before creating it; hlv_cycle_read_conf() clears
        // conf first, which makes this test valid.
        if (conf.temp_pool) {
            hlv_destroy_pool(conf.temp_pool);
        }

        hlv_destroy_pool(cycle->pool);
        return NULL;
    }

    // A signalling process needs just the parsed configuration, from which hlv_signal_process()
    // takes the pid file name. It must leave before the steps below touch the pid file, logs or
    // sockets of the running server.
    if (hlv_process == HLV_PROCESS_SIGNALLER) {
        return cycle;
    }

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    // The calls run left to right and stop at the first failure. The rollback copes with any of
    // these points, since it skips files, zones and sockets that were not opened.
    if (hlv_cycle_pidfile(cycle, old_cycle) != HLV_OK
        || hlv_create_paths(cycle, ccf->user) != HLV_OK
        || hlv_log_open_default(cycle) != HLV_OK
        || hlv_open_cycle_files(cycle) != HLV_OK)
    {
        goto failed;
    }

    // The new log is used only after its files have been opened. It is a member of the cycle, so
    // it lives as long as the cycle's pool.
    cycle->log = &cycle->new_log;
    cycle->pool->log = &cycle->new_log;

    if (hlv_init_shared_zones(cycle, old_cycle, log) != HLV_OK) {
        goto failed;
    }

    // This must precede the opening: it gives matching entries the old descriptors and marks the
    // rest to be opened. Without it the new cycle would try to bind addresses that the old one
    // still holds.
    hlv_take_listening_sockets(cycle, old_cycle);

    if (hlv_open_listening_sockets(cycle) != HLV_OK) {
        goto failed;
    }

    if (!hlv_test_config) {
        hlv_configure_listening_sockets(cycle);
    }

    /* commit the new cycle configuration */

    if (!hlv_use_stderr) {
        (void) hlv_log_redirect_stderr(cycle);
    }

    cycle->pool->log = cycle->log;

    // There is no way back from here: a failure ends the process instead of going to the rollback.
    if (hlv_init_modules(cycle) != HLV_OK) {
        /* fatal */
        exit(1);
    }

    // Nothing of the old cycle's zones, sockets and log files is given up before this point, so a
    // load that failed earlier leaves them in use.
    hlv_release_old_cycle(cycle, old_cycle, log);

    hlv_destroy_pool(conf.temp_pool);

    // In a master, or at the first load, no connection depends on the old cycle and its pool can
    // go at once. The back pointer is cleared so that it does not dangle.
    if (hlv_process == HLV_PROCESS_MASTER || hlv_is_init_cycle(old_cycle)) {

        hlv_destroy_pool(old_cycle->pool);
        cycle->old_cycle = NULL;

        return cycle;
    }

    hlv_keep_old_cycle(cycle, old_cycle);

    return cycle;

failed:

    // The rollback walks lists and names allocated in the new cycle's pool, so it must finish
    // before the pools are destroyed.
    hlv_rollback_cycle(cycle, old_cycle, log);
    hlv_destroy_cycle_pools(&conf);

    return NULL;
}


/* a copy that stays NUL-terminated, as the paths are used as C strings */

static hlv_int_t
hlv_cycle_copy_str(hlv_pool_t *pool, hlv_str_t *dst, hlv_str_t *src)
{
    // The length does not count the NUL: an empty source gives len 0 and one allocated byte
    // holding '\0'.
    dst->len = src->len;
    dst->data = hlv_pnalloc_type<u_char>(pool, src->len + 1);
    if (dst->data == NULL) {
        return HLV_ERROR;
    }

    /* an empty string may have no data at all */
    if (src->len) {
        hlv_memcpy(dst->data, src->data, src->len);
    }

    dst->data[src->len] = '\0';

    return HLV_OK;
}


// A list is a chain of parts, each with its own count, so the total is their sum.
// hlv_create_cycle() uses it to size the new lists, where 0 makes it choose a default.
static hlv_uint_t
hlv_list_count(hlv_list_t *list)
{
    hlv_uint_t        n;
    hlv_list_part_t  *part;

    n = 0;
    for (part = &list->part; part; part = part->next) {
        n += part->nelts;
    }

    return n;
}


/*
 * The new cycle with its paths, containers sized after the old cycle's,
 * its module array and the core modules' configurations, not yet read.
 */

hlv_cycle_t *
hlv_create_cycle(hlv_cycle_t *old_cycle)
{
    void                *rv;
    hlv_uint_t           i, n;
    hlv_log_t           *log;
    hlv_pool_t          *pool;
    hlv_cycle_t         *cycle;
    hlv_core_module_t   *module;
    char                 hostname[HLV_MAXHOSTNAMELEN];

    log = old_cycle->log;

    // Everything the cycle owns is allocated from this pool, so a failure at any later step is
    // undone by destroying it alone.
    pool = hlv_create_pool(HLV_CYCLE_POOL_SIZE, log);
    if (pool == NULL) {
        return NULL;
    }
    pool->log = log;

    // The zeroed memory matters: fields not set below, such as conf_param when there is no -g
    // text, must read as empty.
    cycle = hlv_pcalloc_type<hlv_cycle_t>(pool);
    if (cycle == NULL) {
        goto failed;
    }

    cycle->pool = pool;
    cycle->log = log;
    cycle->old_cycle = old_cycle;

    if (hlv_cycle_copy_str(pool, &cycle->conf_prefix, &old_cycle->conf_prefix)
        != HLV_OK
        || hlv_cycle_copy_str(pool, &cycle->prefix, &old_cycle->prefix)
           != HLV_OK
        || hlv_cycle_copy_str(pool, &cycle->error_log, &old_cycle->error_log)
           != HLV_OK
        || hlv_cycle_copy_str(pool, &cycle->conf_file, &old_cycle->conf_file)
           != HLV_OK)
    {
        goto failed;
    }

    /* without -g there is no text to copy */

    if (old_cycle->conf_param.len
        && hlv_cycle_copy_str(pool, &cycle->conf_param,
                              &old_cycle->conf_param)
           != HLV_OK)
    {
        goto failed;
    }

    // The old count is a guess at the new one: 3 old paths reserve 3 slots, none reserves 10. It
    // is a starting size and never 0.
    n = old_cycle->paths.nelts ? old_cycle->paths.nelts : 10;

    if (hlv_array_init(&cycle->paths, pool, n, sizeof(hlv_path_t *))
        != HLV_OK)
    {
        goto failed;
    }

    hlv_memzero(cycle->paths.elts, n * sizeof(hlv_path_t *));

    if (hlv_array_init(&cycle->config_dump, pool, 1, sizeof(hlv_conf_dump_t))
        != HLV_OK)
    {
        goto failed;
    }

    hlv_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    hlv_str_rbtree_insert_value);

    n = hlv_list_count(&old_cycle->open_files);

    if (hlv_list_init(&cycle->open_files, pool, n ? n : 20,
                      sizeof(hlv_open_file_t))
        != HLV_OK)
    {
        goto failed;
    }

    n = hlv_list_count(&old_cycle->shared_memory);

    if (hlv_list_init(&cycle->shared_memory, pool, n ? n : 1,
                      sizeof(hlv_shm_zone_t))
        != HLV_OK)
    {
        goto failed;
    }

    n = old_cycle->listening.nelts ? old_cycle->listening.nelts : 10;

    if (hlv_array_init(&cycle->listening, pool, n, sizeof(hlv_listening_t))
        != HLV_OK)
    {
        goto failed;
    }

    hlv_memzero(cycle->listening.elts, n * sizeof(hlv_listening_t));

    hlv_queue_init(&cycle->reusable_connections_queue);

    // The array is indexed by module index. A slot stays NULL for a module without create_conf.
    cycle->conf_ctx = hlv_pcalloc_type<void ***>(pool, hlv_max_module);
    if (cycle->conf_ctx == NULL) {
        goto failed;
    }

    if (gethostname(hostname, HLV_MAXHOSTNAMELEN) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "gethostname() failed");
        goto failed;
    }

    /* gethostname() may leave a name that does not fit unterminated */

    hostname[HLV_MAXHOSTNAMELEN - 1] = '\0';
    // The stored name is lowercased and has no terminating NUL, so it must be used with its
    // length.
    cycle->hostname.len = hlv_strlen(hostname);

    cycle->hostname.data = hlv_pnalloc_type<u_char>(pool, cycle->hostname.len);
    if (cycle->hostname.data == NULL) {
        goto failed;
    }

    hlv_strlow(cycle->hostname.data, (u_char *) hostname, cycle->hostname.len);

    // The module array has to exist before the loop below, which walks it up to its NULL entry.
    if (hlv_cycle_modules(cycle) != HLV_OK) {
        goto failed;
    }

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->type != HLV_CORE_MODULE) {
            continue;
        }

        module = (hlv_core_module_t *) cycle->modules[i]->ctx;

        if (module->create_conf) {
            rv = module->create_conf(cycle);
            // A NULL from create_conf is taken as a failure and drops the whole cycle; a module
            // with nothing to create leaves the method unset instead.
            if (rv == NULL) {
                goto failed;
            }
            cycle->conf_ctx[cycle->modules[i]->index] = (void ***) rv;
        }
    }

    return cycle;

failed:

    hlv_destroy_pool(pool);

    return NULL;
}


/*
 * The -g text and the file read into the new cycle, then the core modules'
 * init_conf; on a failure conf->temp_pool is what the caller must destroy
 * besides the cycle's pool.
 */

static hlv_int_t
hlv_cycle_read_conf(hlv_cycle_t *cycle, hlv_conf_t *conf)
{
    hlv_uint_t          i;
    hlv_core_module_t  *module;

    // Cleared before the first return, so that the caller can tell from temp_pool whether there is
    // a pool to destroy.
    hlv_memzero(conf, sizeof(hlv_conf_t));

    conf->args = hlv_array_create(cycle->pool, 10, sizeof(hlv_str_t));
    if (conf->args == NULL) {
        return HLV_ERROR;
    }

    // Temporary data of the load goes to a pool of its own, which hlv_init_cycle() destroys after
    // the commit while the cycle's pool lives on.
    conf->temp_pool = hlv_create_pool(HLV_CYCLE_POOL_SIZE, cycle->log);
    if (conf->temp_pool == NULL) {
        return HLV_ERROR;
    }

    // Parsing starts at the top level, with the core modules' contexts.
    conf->ctx = cycle->conf_ctx;
    conf->cycle = cycle;
    conf->pool = cycle->pool;
    conf->log = cycle->log;
    conf->module_type = HLV_CORE_MODULE;
    conf->cmd_type = HLV_MAIN_CONF;

    // The command line text is parsed before the file, in the same context.
    if (hlv_conf_param(conf) != HLV_CONF_OK) {
        return HLV_ERROR;
    }

    if (hlv_conf_parse(conf, &cycle->conf_file) != HLV_CONF_OK) {
        return HLV_ERROR;
    }

    if (hlv_test_config && !hlv_quiet_mode) {
        hlv_log_stderr(0, "the configuration file %s syntax is ok",
                       cycle->conf_file.data);
    }

    // The init_conf methods run only after both sources are read, so a module sees which of its
    // settings were given and which were not.
    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->type != HLV_CORE_MODULE) {
            continue;
        }

        module = (hlv_core_module_t *) cycle->modules[i]->ctx;

        if (module->init_conf) {
            if (module->init_conf(cycle,
                                  cycle->conf_ctx[cycle->modules[i]->index])
                == HLV_CONF_ERROR)
            {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}


// The pid file for a load: a test only tries to open it, the first load leaves it to main(), and a
// reload rewrites it only when its name has changed.
static hlv_int_t
hlv_cycle_pidfile(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle)
{
    hlv_core_conf_t  *ccf, *old_ccf;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    if (hlv_test_config) {
        return hlv_create_pidfile(&ccf->pid, cycle->log);
    }

    /*
     * at start the pid file is written by main(), once the pid of the
     * daemonized process is known
     */

    if (hlv_is_init_cycle(old_cycle)) {
        return HLV_OK;
    }

    old_ccf = hlv_get_conf_type<hlv_core_conf_t>(old_cycle->conf_ctx,
                                                 hlv_core_module);
    if (ccf->pid.len != old_ccf->pid.len
        || hlv_strcmp(ccf->pid.data, old_ccf->pid.data) != 0)
    {
        /* new pid file name */

        if (hlv_create_pidfile(&ccf->pid, cycle->log) != HLV_OK) {
            return HLV_ERROR;
        }

        // The old file is removed only after the new one is written, so a failure to create the
        // new one leaves the old in place.
        hlv_delete_pidfile(old_cycle);
    }

    return HLV_OK;
}


// Opens the files that the configuration named. It returns at the first failure without closing
// those already opened: the rollback closes them from the same list.
static hlv_int_t
hlv_open_cycle_files(hlv_cycle_t *cycle)
{
    for (hlv_open_file_t &file :
         hlv_list_items<hlv_open_file_t>(&cycle->open_files))
    {
        if (file.name.len == 0) {
            continue;
        }

        // Append mode puts each write at the current end of the file, so several processes can
        // share a log without overwriting each other.
        file.fd = hlv_open_file(file.name.data,
                                HLV_FILE_APPEND,
                                HLV_FILE_CREATE_OR_OPEN,
                                HLV_FILE_DEFAULT_ACCESS);

        if (file.fd == HLV_INVALID_FILE) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          hlv_open_file_n " \"%s\" failed",
                          file.name.data);
            return HLV_ERROR;
        }

        // Without the flag the descriptor would leak into programs that the process executes.
        if (fcntl(file.fd, F_SETFD, FD_CLOEXEC) == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "fcntl(FD_CLOEXEC) \"%s\" failed",
                          file.name.data);
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/*
 * Each zone declared: the old cycle's memory when reused, else new; the
 * messages go where the load's others go, the zones log to the new log.
 */

static hlv_int_t
hlv_init_shared_zones(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle,
    hlv_log_t *log)
{
    hlv_shm_zone_t   *oshm_zone;

    for (hlv_shm_zone_t &shm_zone :
         hlv_list_items<hlv_shm_zone_t>(&cycle->shared_memory))
    {
        // A zone can be mentioned without a size, which hlv_shared_memory_add() records as 0. If
        // no declaration supplied one by now, there is nothing to allocate.
        if (shm_zone.shm.size == 0) {
            hlv_log_error(HLV_LOG_EMERG, log, 0,
                          "zero size shared memory zone \"%V\"",
                          &shm_zone.shm.name);
            return HLV_ERROR;
        }

        // The zone must hold the slab pool's own data and at least one page, as the pool is built
        // inside the mapping.
        if (shm_zone.shm.size < hlv_slab_min_size(hlv_zone_min_shift, 1)) {
            hlv_log_error(HLV_LOG_EMERG, log, 0,
                          "shared memory zone \"%V\" is too small: "
                          "%uz bytes, at least %uz are needed",
                          &shm_zone.shm.name, shm_zone.shm.size,
                          hlv_slab_min_size(hlv_zone_min_shift, 1));
            return HLV_ERROR;
        }

        shm_zone.shm.log = cycle->log;

        if (hlv_shm_zone_reused(&shm_zone, old_cycle)) {
            oshm_zone = hlv_shm_zone_find(&old_cycle->shared_memory,
                                          &shm_zone.shm.name);

            // Only the address is carried over. The slab pool inside is not initialized again, as
            // that would wipe the contents that reuse is meant to keep; init gets the old zone's
            // data to attach to.
            shm_zone.shm.addr = oshm_zone->shm.addr;

            if (shm_zone.init(&shm_zone, oshm_zone->data) != HLV_OK) {
                return HLV_ERROR;
            }

            continue;
        }

        // For a fresh zone the order is fixed: the memory is mapped, the slab pool built in it,
        // and then init called with NULL, meaning no earlier data.
        if (hlv_shm_alloc(&shm_zone.shm) != HLV_OK) {
            return HLV_ERROR;
        }

        if (hlv_init_zone_pool(cycle, &shm_zone) != HLV_OK) {
            return HLV_ERROR;
        }

        if (shm_zone.init(&shm_zone, NULL) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/* what the old cycle holds and the new one took over or does not need */

static void
hlv_release_old_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle,
    hlv_log_t *log)
{
    u_char           *name;
    hlv_uint_t        i;
    hlv_listening_t  *ls;

    for (hlv_shm_zone_t &oshm_zone :
         hlv_list_items<hlv_shm_zone_t>(&old_cycle->shared_memory))
    {
        // The same test as at the takeover, seen from the old side: a mapping that the new cycle
        // uses must stay.
        if (!hlv_shm_zone_reused(&oshm_zone, cycle)) {
            hlv_shm_free(&oshm_zone.shm);
        }
    }

    ls = hlv_array_elts<hlv_listening_t>(&old_cycle->listening);

    for (i = 0; i < old_cycle->listening.nelts; i++) {

        // A socket marked by hlv_take_listening_sockets() has its descriptor in the new cycle too;
        // closing it here would stop the new cycle's listening.
        if (ls[i].remain || ls[i].fd == (hlv_socket_t) -1) {
            continue;
        }

        if (hlv_close_socket(ls[i].fd) == -1) {
            hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                          hlv_close_socket_n " listening socket on %V failed",
                          &ls[i].addr_text);
        }

        // Closing a UNIX socket leaves its name in the file system, where it would block a later
        // bind. The path follows the 5 characters of the prefix: "unix:/tmp/a.sock" gives
        // "/tmp/a.sock".
        if (ls[i].sockaddr->sa_family == AF_UNIX) {
            name = ls[i].addr_text.data + sizeof("unix:") - 1;

            hlv_log_error(HLV_LOG_WARN, cycle->log, 0,
                          "deleting socket %s", name);

            if (hlv_delete_file(name) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_socket_errno,
                              hlv_delete_file_n " %s failed", name);
            }
        }
    }

    hlv_close_open_files(&old_cycle->open_files, log);
}


/*
 * Undoes what a failed load opened: the old environment back, the new
 * files, zones and (but under -t) sockets closed.
 */

static void
hlv_rollback_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle,
    hlv_log_t *log)
{
    hlv_uint_t        i;
    hlv_listening_t  *ls;
    hlv_core_conf_t  *old_ccf;

    // The initial cycle has no core configuration to take an environment from, so it is tested
    // first.
    if (!hlv_is_init_cycle(old_cycle)) {
        old_ccf = hlv_get_conf_type<hlv_core_conf_t>(old_cycle->conf_ctx,
                                                     hlv_core_module);
        if (old_ccf->environment) {
            environ = old_ccf->environment;
        }
    }

    hlv_close_open_files(&cycle->open_files, log);

    for (hlv_shm_zone_t &shm_zone :
         hlv_list_items<hlv_shm_zone_t>(&cycle->shared_memory))
    {
        // A NULL address means that the load failed before mapping this zone. A reused one belongs
        // to the old cycle, which still runs on it, so unmapping it here would break that cycle.
        if (shm_zone.shm.addr == NULL
            || hlv_shm_zone_reused(&shm_zone, old_cycle))
        {
            continue;
        }

        hlv_shm_free(&shm_zone.shm);
    }

    if (hlv_test_config) {
        return;
    }

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);

    for (i = 0; i < cycle->listening.nelts; i++) {
        // Only sockets marked for opening by this load are closed. An inherited descriptor is
        // still the old cycle's listening socket.
        if (ls[i].fd == (hlv_socket_t) -1 || !ls[i].open) {
            continue;
        }

        if (hlv_close_socket(ls[i].fd) == -1) {
            hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                          hlv_close_socket_n " %V failed",
                          &ls[i].addr_text);
        }
    }
}


// conf->pool is the cycle's own pool, so after this call the cycle is gone as well; conf itself
// belongs to the caller and is not freed.
void
hlv_destroy_cycle_pools(hlv_conf_t *conf)
{
    hlv_destroy_pool(conf->temp_pool);
    hlv_destroy_pool(conf->pool);
}


// The names are compared by length and then by bytes, so "one" does not match "one2". The result
// points into the list, not to a copy, and is NULL when no zone has the name.
static hlv_shm_zone_t *
hlv_shm_zone_find(hlv_list_t *zones, hlv_str_t *name)
{
    for (hlv_shm_zone_t &zone : hlv_list_items<hlv_shm_zone_t>(zones)) {
        if (name->len == zone.shm.name.len
            && hlv_strncmp(name->data, zone.shm.name.data, name->len) == 0)
        {
            return &zone;
        }
    }

    return NULL;
}


/*
 * One rule decides both whether a new zone takes over an old mapping and
 * whether the old mapping is released: the same name, tag and size, and
 * neither declaration asking for a fresh zone.
 */

static hlv_uint_t
hlv_shm_zone_reused(hlv_shm_zone_t *zone, hlv_cycle_t *other)
{
    hlv_shm_zone_t  *peer;

    // The test gives the same answer from either side, which keeps takeover and release in step.
    // If a zone grows from 1048576 to 2097152 bytes, the new one is not reused and gets fresh
    // memory, and the old one is not reused and is freed.
    peer = hlv_shm_zone_find(&other->shared_memory, &zone->shm.name);

    return peer != NULL
           && peer->tag == zone->tag
           && peer->shm.size == zone->shm.size
           && !peer->noreuse
           && !zone->noreuse;
}


static hlv_int_t
hlv_init_zone_pool(hlv_cycle_t *cycle, hlv_shm_zone_t *zn)
{
    hlv_slab_pool_t  *sp;

    (void) cycle;

    // The pool header occupies the start of the mapping itself, so the processes that share the
    // zone share its state as well.
    sp = (hlv_slab_pool_t *) zn->shm.addr;

    sp->end = zn->shm.addr + zn->shm.size;
    sp->min_shift = hlv_zone_min_shift;
    sp->addr = zn->shm.addr;

    // The lock word is inside the mapping too, so the mutex works between processes.
    if (hlv_shmtx_create(&sp->mutex, &sp->lock, NULL) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_slab_init(sp);

    return HLV_OK;
}


// Pairs the new cycle's listening entries with the old cycle's sockets by type and address. A pair
// shares the descriptor, and flags on the new entry record which options differ; an entry without
// a pair is marked for opening. Both the release and the rollback decide by these marks.
static void
hlv_take_listening_sockets(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle)
{
    hlv_uint_t        i, n;
    hlv_listening_t  *ls, *nls;

    nls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    ls = hlv_array_elts<hlv_listening_t>(&old_cycle->listening);

    // An earlier load that failed may have left its marks here, and a stale one would make the
    // socket look taken.
    for (i = 0; i < old_cycle->listening.nelts; i++) {
        ls[i].remain = 0;
    }

    for (n = 0; n < cycle->listening.nelts; n++) {

        for (i = 0; i < old_cycle->listening.nelts; i++) {
            if (ls[i].ignore) {
                continue;
            }

            // An old socket is given out once. Several entries may have the same address, and two
            // of them must not get the same descriptor.
            if (ls[i].remain) {
                continue;
            }

            if (ls[i].type != nls[n].type) {
                continue;
            }

            if (hlv_cmp_sockaddr(nls[n].sockaddr, nls[n].socklen,
                                 ls[i].sockaddr, ls[i].socklen, 1)
                != HLV_OK)
            {
                continue;
            }

            nls[n].fd = ls[i].fd;
            nls[n].inherited = ls[i].inherited;
            nls[n].previous = &ls[i];
            ls[i].remain = 1;

            // A changed backlog, for example 511 to 1024, takes effect only with another listen()
            // on the socket.
            if (ls[i].backlog != nls[n].backlog) {
                nls[n].listen = 1;
            }

            // On before and off now asks for removal, any other difference asks for setting, and
            // equal values ask for nothing.
            if (ls[i].deferred_accept && !nls[n].deferred_accept) {
                nls[n].delete_deferred = 1;

            } else if (ls[i].deferred_accept != nls[n].deferred_accept) {
                nls[n].add_deferred = 1;
            }

            if (nls[n].reuseport && !ls[i].reuseport) {
                nls[n].add_reuseport = 1;
            }

            break;
        }

        // No old socket matched and no descriptor was there already, so a socket has to be created
        // and its options set from nothing.
        if (nls[n].fd == (hlv_socket_t) -1) {
            nls[n].open = 1;

            if (nls[n].deferred_accept) {
                nls[n].add_deferred = 1;
            }
        }
    }
}


// Closes the descriptors of a list, skipping entries that were not opened and those that stand for
// stderr, which other code goes on using. A failed close is logged and the walk continues.
static void
hlv_close_open_files(hlv_list_t *files, hlv_log_t *log)
{
    for (hlv_open_file_t &file : hlv_list_items<hlv_open_file_t>(files)) {

        if (file.fd == HLV_INVALID_FILE || file.fd == hlv_stderr) {
            continue;
        }

        if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_EMERG, log, hlv_errno,
                          hlv_close_file_n " \"%s\" failed",
                          file.name.data);
        }
    }
}


/* a single process keeps the old cycle until its connections are closed */

static void
hlv_keep_old_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle)
{
    hlv_uint_t     n;
    hlv_cycle_t  **old;

    // The pool, the array and the event are set up for the first old cycle to be kept, and again
    // after the cleaner has dropped them all.
    if (hlv_temp_pool == NULL) {
        hlv_temp_pool = hlv_create_pool(128, cycle->log);
        if (hlv_temp_pool == NULL) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                          "could not create hlv_temp_pool");
            exit(1);
        }

        n = 10;

        if (hlv_array_init(&hlv_old_cycles, hlv_temp_pool, n,
                           sizeof(hlv_cycle_t *))
            != HLV_OK)
        {
            exit(1);
        }

        hlv_memzero(hlv_old_cycles.elts, n * sizeof(hlv_cycle_t *));

        hlv_cleaner_event.handler = hlv_clean_old_cycles;
        hlv_cleaner_event.log = cycle->log;
        hlv_cleaner_event.data = &dumb;
        dumb.fd = (hlv_socket_t) -1;
    }

    hlv_temp_pool->log = cycle->log;

    /*
     * its files are closed, and their numbers may be taken again: its
     * connections log to stderr, which goes to the new error log
     */

    for (hlv_open_file_t &file :
         hlv_list_items<hlv_open_file_t>(&old_cycle->open_files))
    {
        file.fd = hlv_stderr;
    }

    old = hlv_array_push_type<hlv_cycle_t *>(&hlv_old_cycles);
    // The array cannot grow and the old cycle would be lost while its connections still use it, so
    // the process exits.
    if (old == NULL) {
        exit(1);
    }
    *old = old_cycle;

    // One timer serves all the old cycles. If it is already running, this cycle is looked at when
    // it fires, so the wait may be shorter than the 30 seconds.
    if (!hlv_cleaner_event.timer_set) {
        hlv_add_timer(&hlv_cleaner_event, 30000);
    }
}


// Destroys the old cycles whose connections have all been closed. It runs from the timer and arms
// it again for another 30 seconds as long as some cycle is still in use.
static void
hlv_clean_old_cycles(hlv_event_t *ev)
{
    hlv_uint_t     i, n, found, live;
    hlv_log_t     *log;
    hlv_cycle_t  **cycle;

    // The current cycle's log is used because the cycles in the array, and their logs with them,
    // may be destroyed below.
    log = hlv_cycle->log;
    hlv_temp_pool->log = log;

    live = 0;

    cycle = hlv_array_elts<hlv_cycle_t *>(&hlv_old_cycles);

    for (i = 0; i < hlv_old_cycles.nelts; i++) {

        // The slot was emptied by an earlier run; the array is not compacted.
        if (cycle[i] == NULL) {
            continue;
        }

        found = 0;

        /* a cycle that never served has no connection table */

        for (n = 0; cycle[i]->connections && n < cycle[i]->connection_n; n++) {
            // A descriptor of -1 marks a free connection, so one other value is enough to keep the
            // cycle.
            if (cycle[i]->connections[n].fd != (hlv_socket_t) -1) {
                found = 1;
                break;
            }
        }

        if (found) {
            live = 1;
            continue;
        }

        // The cycle is allocated in the pool that is destroyed here, so the slot must be cleared
        // or the next run would read freed memory.
        hlv_destroy_pool(cycle[i]->pool);
        cycle[i] = NULL;
    }

    if (live) {
        hlv_add_timer(ev, 30000);

    } else {
        // This frees the array's storage too. The NULL makes hlv_keep_old_cycle() build a new pool
        // and array before the next push.
        hlv_destroy_pool(hlv_temp_pool);
        hlv_temp_pool = NULL;
        hlv_old_cycles.nelts = 0;
    }
}


// Writes the process's pid and a line end to the file, replacing what was there. Under a test it
// only proves that the file can be opened for writing, and may create it.
hlv_int_t
hlv_create_pidfile(hlv_str_t *name, hlv_log_t *log)
{
    size_t      len;
    hlv_int_t   rc;
    hlv_uint_t  create;
    hlv_file_t  file;
    u_char      pid[HLV_INT64_LEN + 2];

    // Process kinds numbered above the master report success without touching the file, which is
    // not theirs to write.
    if (hlv_process > HLV_PROCESS_MASTER) {
        return HLV_OK;
    }

    hlv_memzero(&file, sizeof(hlv_file_t));

    file.name = *name;
    file.log = log;

    // A test must not truncate: the file may hold the pid of a running server.
    create = hlv_test_config ? HLV_FILE_CREATE_OR_OPEN : HLV_FILE_TRUNCATE;

    file.fd = hlv_open_file(file.name.data, HLV_FILE_RDWR,
                            create, HLV_FILE_DEFAULT_ACCESS);

    if (file.fd == HLV_INVALID_FILE) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno,
                      hlv_open_file_n " \"%s\" failed", file.name.data);
        return HLV_ERROR;
    }

    rc = HLV_OK;

    if (!hlv_test_config) {
        // hlv_snprintf() returns the end of the text, so the difference is its length: pid 1234
        // and a one-byte line end give 5.
        len = hlv_snprintf(pid, HLV_INT64_LEN + 2, "%P%N", hlv_pid) - pid;

        if (hlv_write_file(&file, pid, len, 0) == HLV_ERROR) {
            // The result is remembered rather than returned, so that the descriptor is closed on
            // this path too. A failed close is logged but does not fail the call.
            rc = HLV_ERROR;
        }
    }

    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", file.name.data);
    }

    return rc;
}


void
hlv_delete_pidfile(hlv_cycle_t *cycle)
{
    u_char           *name;
    hlv_core_conf_t  *ccf;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    // When a new binary has been started, this process's pid is in the oldpid file, and the plain
    // name must be left for the new process.
    name = hlv_new_binary ? ccf->oldpid.data : ccf->pid.data;

    if (hlv_delete_file(name) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      hlv_delete_file_n " \"%s\" failed", name);
    }
}


// Reads the pid from the configured file and passes it with the signal's name to
// hlv_os_signal_process(), whose result is returned. Failures before that are logged or reported
// by the read, and give 1.
hlv_int_t
hlv_signal_process(hlv_cycle_t *cycle, char *sig)
{
    ssize_t           n;
    hlv_int_t         pid;
    hlv_file_t        file;
    hlv_core_conf_t  *ccf;
    u_char            buf[HLV_INT64_LEN + 2];

    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "signal process started");

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    hlv_memzero(&file, sizeof(hlv_file_t));

    file.name = ccf->pid;
    file.log = cycle->log;

    file.fd = hlv_open_file(file.name.data, HLV_FILE_RDONLY,
                            HLV_FILE_OPEN, HLV_FILE_DEFAULT_ACCESS);

    if (file.fd == HLV_INVALID_FILE) {
        hlv_log_error(HLV_LOG_ERR, cycle->log, hlv_errno,
                      hlv_open_file_n " \"%s\" failed", file.name.data);
        return 1;
    }

    n = hlv_read_file(&file, buf, HLV_INT64_LEN + 2, 0);

    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", file.name.data);
    }

    if (n == HLV_ERROR) {
        return 1;
    }

    // Trailing line ends are dropped. For "1234" and LF, n starts at 5, the loop stops on '4' with
    // n at 3, and the increment below makes the length 4. An empty file ends the loop with n at
    // -1, giving length 0.
    while (n-- && (buf[n] == CR || buf[n] == LF)) { /* void */ }

    pid = hlv_atoi(buf, ++n);

    /*
     * kill() takes 0 and negative numbers for process groups: a pid file
     * never names one
     */

    if (pid == HLV_ERROR || pid == 0 || pid > HLV_MAX_INT32_VALUE) {
        hlv_log_error(HLV_LOG_ERR, cycle->log, 0,
                      "invalid PID number \"%*s\" in \"%s\"",
                      (size_t) n, buf, file.name.data);
        return 1;
    }

    return hlv_os_signal_process(cycle, sig, (hlv_pid_t) pid);
}


// Opens the log files again by name, so that after a rename new files are created and written to.
// An entry gets its new descriptor only when all the steps succeed; otherwise it keeps the old one
// and logging goes on there.
void
hlv_reopen_files(hlv_cycle_t *cycle, hlv_uid_t user)
{
    hlv_fd_t          fd;
    hlv_file_info_t   fi;

    for (hlv_open_file_t &file :
         hlv_list_items<hlv_open_file_t>(&cycle->open_files))
    {
        if (file.name.len == 0) {
            continue;
        }

        // Buffered data is written while the entry still has the old descriptor, so those records
        // stay in the old file.
        if (file.flush) {
            file.flush(&file, cycle->log);
        }

        fd = hlv_open_file(file.name.data, HLV_FILE_APPEND,
                           HLV_FILE_CREATE_OR_OPEN,
                           HLV_FILE_DEFAULT_ACCESS);

        if (fd == HLV_INVALID_FILE) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          hlv_open_file_n " \"%s\" failed",
                          file.name.data);
            continue;
        }

        /*
         * The owner and mode are changed through the descriptor just
         * opened, and only for a regular file: by name, a link swapped
         * in after the open would make root hand any file to the user.
         */

        if (user != (hlv_uid_t) HLV_CONF_UNSET_UINT) {

            if (hlv_fd_info(fd, &fi) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                              hlv_fd_info_n " \"%s\" failed",
                              file.name.data);
                goto failed;
            }

            if (hlv_is_file(&fi) && fi.st_uid != user) {
                // The group argument of -1 leaves the group as it is.
                if (fchown(fd, user, -1) == -1) {
                    hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                                  "fchown(\"%s\", %d) failed",
                                  file.name.data, (int) user);
                    goto failed;
                }
            }

            // The owner needs both read and write permission. For mode 0440 the test fails to find
            // the write bit, and OR-ing in 0600 gives 0640.
            if (hlv_is_file(&fi)
                && (fi.st_mode & (S_IRUSR|S_IWUSR)) != (S_IRUSR|S_IWUSR))
            {
                fi.st_mode |= (S_IRUSR|S_IWUSR);

                // st_mode also carries the file type, which the mask removes: 0100640 becomes
                // 0640.
                if (fchmod(fd, fi.st_mode & 07777) == -1) {
                    hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                                  "fchmod() \"%s\" failed",
                                  file.name.data);
                    goto failed;
                }
            }
        }

        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "fcntl(FD_CLOEXEC) \"%s\" failed",
                          file.name.data);
            goto failed;
        }

        // The old descriptor is closed only now, when nothing can fail for the new one any more.
        if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          hlv_close_file_n " \"%s\" failed",
                          file.name.data);
        }

        file.fd = fd;

        continue;

        failed:

        // Only the new descriptor is dropped here; the entry is unchanged and the loop goes on to
        // the next file.
        if (hlv_close_file(fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          hlv_close_file_n " \"%s\" failed",
                          file.name.data);
        }
    }

    (void) hlv_log_redirect_stderr(cycle);
}


// Gives the smallest zone that can hold the n allocations listed in sizes: they are turned into a
// number of slab pages, and that into bytes. It uses the same minimum shift as
// hlv_init_zone_pool(), as the two must agree.
size_t
hlv_shm_zone_min_size(const size_t *sizes, hlv_uint_t n)
{
    return hlv_slab_min_size(hlv_zone_min_shift,
                             hlv_slab_pages_for(hlv_zone_min_shift, sizes, n));
}


// Declares a zone or finds the one already declared under the name. A size of 0 means a reference
// whose size is given elsewhere, and the tag tells which use the zone is for. The memory is not
// allocated here but in hlv_init_shared_zones().
hlv_shm_zone_t *
hlv_shared_memory_add(hlv_conf_t *cf, hlv_str_t *name, size_t size, void *tag)
{
    hlv_shm_zone_t  *shm_zone;

    shm_zone = hlv_shm_zone_find(&cf->cycle->shared_memory, name);

    if (shm_zone) {

        if (tag != shm_zone->tag) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the shared memory zone \"%V\" is "
                               "already declared for a different use",
                               &shm_zone->shm.name);
            return NULL;
        }

        // An earlier reference without a size takes the size given now. A zone first named with 0
        // and then with 1048576 has the latter; a third declaration with 2097152 is refused below,
        // while one with 0 is accepted.
        if (shm_zone->shm.size == 0) {
            shm_zone->shm.size = size;
        }

        if (size && size != shm_zone->shm.size) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the size %uz of shared memory zone \"%V\" "
                               "conflicts with already declared size %uz",
                               size, &shm_zone->shm.name, shm_zone->shm.size);
            return NULL;
        }

        return shm_zone;
    }

    shm_zone = hlv_list_push_type<hlv_shm_zone_t>(&cf->cycle->shared_memory);
    if (shm_zone == NULL) {
        return NULL;
    }

    // The caller has to set init before the zones are set up, since hlv_init_shared_zones() calls
    // it without a test.
    shm_zone->data = NULL;
    shm_zone->shm.log = cf->cycle->log;
    shm_zone->shm.addr = NULL;
    shm_zone->shm.size = size;
    // This copies the string's pointer and length, not its characters, so the name's data must
    // live as long as the cycle.
    shm_zone->shm.name = *name;
    shm_zone->shm.exists = 0;
    shm_zone->init = NULL;
    shm_zone->tag = tag;
    shm_zone->sync = NULL;
    shm_zone->noreuse = 0;

    return shm_zone;
}


// Starts the timer that limits how long a shutdown may wait for open connections. With a timeout
// of 0 no timer is set and the wait has no limit from here.
void
hlv_set_shutdown_timer(hlv_cycle_t *cycle)
{
    hlv_core_conf_t  *ccf;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    if (ccf->shutdown_timeout) {
        hlv_shutdown_event.handler = hlv_shutdown_timer_handler;
        hlv_shutdown_event.data = cycle;
        hlv_shutdown_event.log = cycle->log;
        hlv_shutdown_event.cancelable = 1;

        hlv_add_timer(&hlv_shutdown_event, ccf->shutdown_timeout);
    }
}


static void
hlv_shutdown_timer_handler(hlv_event_t *ev)
{
    hlv_uint_t         i;
    hlv_cycle_t       *cycle;
    hlv_connection_t  *c;

    cycle = (hlv_cycle_t *) ev->data;

    // The whole table is walked, and entries that hold no live connection are passed over.
    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {

        if (!hlv_connection_live(&c[i])) {
            continue;
        }

        // The flags are set before the handler is called, so that it finds the connection marked
        // for closing. The handler is called directly, without waiting for the socket to become
        // readable.
        c[i].close = 1;
        c[i].error = 1;

        c[i].read->handler(c[i].read);
    }
}
