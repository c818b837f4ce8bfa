#include <hlv_config.h>
#include <hlv_core.h>
#include <halvo.h>


static void *hlv_core_module_create_conf(hlv_cycle_t *cycle);
static char *hlv_core_module_init_conf(hlv_cycle_t *cycle, void *conf);
static char *hlv_set_user(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_set_env(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_set_priority(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_set_cpu_affinity(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_set_worker_processes(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void hlv_cleanup_environment(void *data);


/* 294 bytes of filler after the name */
#define HLV_SPARE_ENV                                                          \
    "SPARE=XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"  \
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"  \
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"  \
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"  \
    "XXXXXXXXXXXXXXXXXXXX"

static_assert(sizeof(HLV_SPARE_ENV) - 1 == sizeof("SPARE=") - 1 + 294);


static hlv_conf_enum_t  hlv_debug_points[] = {
    { hlv_string("stop"), HLV_DEBUG_POINTS_STOP },
    { hlv_string("abort"), HLV_DEBUG_POINTS_ABORT },
    { hlv_null_string, 0 }
};


static hlv_command_t  hlv_core_commands[] = {
    { .name = hlv_string("daemon"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .offset = offsetof(hlv_core_conf_t, daemon) },

    { .name = hlv_string("master_process"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .offset = offsetof(hlv_core_conf_t, master) },

    { .name = hlv_string("timer_resolution"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_msec_slot,
      .offset = offsetof(hlv_core_conf_t, timer_resolution) },

    { .name = hlv_string("pid"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .offset = offsetof(hlv_core_conf_t, pid) },

    { .name = hlv_string("lock_file"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .offset = offsetof(hlv_core_conf_t, lock_file) },

    { .name = hlv_string("worker_processes"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_set_worker_processes },

    { .name = hlv_string("debug_points"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .offset = offsetof(hlv_core_conf_t, debug_points),
      .post = &hlv_debug_points },

    { .name = hlv_string("user"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE12,
      .set = hlv_set_user },

    { .name = hlv_string("worker_priority"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_set_priority },

    { .name = hlv_string("worker_cpu_affinity"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_1MORE,
      .set = hlv_set_cpu_affinity },

    { .name = hlv_string("worker_rlimit_nofile"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .offset = offsetof(hlv_core_conf_t, rlimit_nofile) },

    { .name = hlv_string("worker_rlimit_core"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_off_slot,
      .offset = offsetof(hlv_core_conf_t, rlimit_core) },

    { .name = hlv_string("worker_shutdown_timeout"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_msec_slot,
      .offset = offsetof(hlv_core_conf_t, shutdown_timeout) },

    { .name = hlv_string("working_directory"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .offset = offsetof(hlv_core_conf_t, working_directory) },

    { .name = hlv_string("env"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_set_env },

    { .name = hlv_string("load_module"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_load_module },

      hlv_null_command
};


static hlv_core_module_t  hlv_core_module_ctx = {
    .name = hlv_string("core"),
    .create_conf = hlv_core_module_create_conf,
    .init_conf = hlv_core_module_init_conf,
};


hlv_module_t  hlv_core_module = {
    .ctx = &hlv_core_module_ctx,
    .commands = hlv_core_commands,
    .type = HLV_CORE_MODULE,
};


static void *
hlv_core_module_create_conf(hlv_cycle_t *cycle)
{
    hlv_core_conf_t  *ccf;

    ccf = hlv_pcalloc_type<hlv_core_conf_t>(cycle->pool);
    if (ccf == NULL) {
        return NULL;
    }

    /*
     * set by hlv_pcalloc():
     *
     *     ccf->pid = NULL;
     *     ccf->oldpid = NULL;
     *     ccf->priority = 0;
     *     ccf->cpu_affinity_auto = 0;
     *     ccf->cpu_affinity_n = 0;
     *     ccf->cpu_affinity = NULL;
     */

    ccf->daemon = HLV_CONF_UNSET;
    ccf->master = HLV_CONF_UNSET;
    ccf->timer_resolution = HLV_CONF_UNSET_MSEC;
    ccf->shutdown_timeout = HLV_CONF_UNSET_MSEC;

    ccf->worker_processes = HLV_CONF_UNSET;
    ccf->debug_points = HLV_CONF_UNSET;

    ccf->rlimit_nofile = HLV_CONF_UNSET;
    ccf->rlimit_core = HLV_CONF_UNSET;

    ccf->user = (hlv_uid_t) HLV_CONF_UNSET_UINT;
    ccf->group = (hlv_gid_t) HLV_CONF_UNSET_UINT;

    if (hlv_array_init(&ccf->env, cycle->pool, 1, sizeof(hlv_str_t))
        != HLV_OK)
    {
        return NULL;
    }

    return ccf;
}


static char *
hlv_core_module_init_conf(hlv_cycle_t *cycle, void *conf)
{
    hlv_core_conf_t  *ccf = (hlv_core_conf_t *) conf;

    hlv_str_t         lock_file;
    struct group     *grp;
    struct passwd    *pwd;

    hlv_conf_init_value(ccf->daemon, 1);
    hlv_conf_init_value(ccf->master, 1);
    hlv_conf_init_msec_value(ccf->timer_resolution, 0);
    hlv_conf_init_msec_value(ccf->shutdown_timeout, 0);
    hlv_conf_init_value(ccf->worker_processes, 1);
    hlv_conf_init_value(ccf->debug_points, 0);

    if (!ccf->cpu_affinity_auto
        && ccf->cpu_affinity_n
        && ccf->cpu_affinity_n != 1
        && ccf->cpu_affinity_n != (hlv_uint_t) ccf->worker_processes)
    {
        hlv_log_error(HLV_LOG_WARN, cycle->log, 0,
                      "the number of \"worker_processes\" is not equal to "
                      "the number of \"worker_cpu_affinity\" masks, "
                      "using last mask for remaining worker processes");
    }

    if (ccf->pid.len == 0) {
        hlv_str_set(&ccf->pid, HLV_PID_PATH);
    }

    if (hlv_conf_full_name(cycle, &ccf->pid, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    ccf->oldpid.len = ccf->pid.len + sizeof(HLV_OLDPID_EXT) - 1;

    ccf->oldpid.data = hlv_pnalloc_type<u_char>(cycle->pool,
                                                ccf->oldpid.len + 1);
    if (ccf->oldpid.data == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memcpy(hlv_cpymem(ccf->oldpid.data, ccf->pid.data, ccf->pid.len),
               HLV_OLDPID_EXT, sizeof(HLV_OLDPID_EXT));

    if (ccf->user == (hlv_uid_t) HLV_CONF_UNSET_UINT && geteuid() == 0) {

        hlv_set_errno(0);
        pwd = getpwnam(HLV_USER);
        if (pwd == NULL) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "getpwnam(\"" HLV_USER "\") failed");
            return HLV_CONF_ERROR;
        }

        ccf->username = (char *) HLV_USER;
        ccf->user = pwd->pw_uid;

        hlv_set_errno(0);
        grp = getgrnam(HLV_GROUP);
        if (grp == NULL) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "getgrnam(\"" HLV_GROUP "\") failed");
            return HLV_CONF_ERROR;
        }

        ccf->group = grp->gr_gid;
    }

    if (ccf->lock_file.len == 0) {
        hlv_str_set(&ccf->lock_file, HLV_LOCK_PATH);
    }

    if (hlv_conf_full_name(cycle, &ccf->lock_file, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    /* the accept mutex lives on across reloads, and so does its name */

    lock_file = cycle->old_cycle->lock_file;

    if (lock_file.len) {
        lock_file.len--;

        if (ccf->lock_file.len != lock_file.len
            || hlv_strncmp(ccf->lock_file.data, lock_file.data, lock_file.len)
               != 0)
        {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                          "\"lock_file\" could not be changed, ignored");
        }

        cycle->lock_file.len = lock_file.len + 1;
        lock_file.len += sizeof(".accept");

        cycle->lock_file.data = hlv_pstrdup(cycle->pool, &lock_file);
        if (cycle->lock_file.data == NULL) {
            return HLV_CONF_ERROR;
        }

    } else {
        cycle->lock_file.len = ccf->lock_file.len + 1;
        cycle->lock_file.data = hlv_pnalloc_type<u_char>(cycle->pool,
                                    ccf->lock_file.len + sizeof(".accept"));
        if (cycle->lock_file.data == NULL) {
            return HLV_CONF_ERROR;
        }

        hlv_memcpy(hlv_cpymem(cycle->lock_file.data, ccf->lock_file.data,
                              ccf->lock_file.len),
                   ".accept", sizeof(".accept"));
    }

    return HLV_CONF_OK;
}


static char *
hlv_set_user(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_core_conf_t  *ccf = (hlv_core_conf_t *) conf;

    char             *group;
    struct passwd    *pwd;
    struct group     *grp;
    hlv_str_t        *value;

    (void) cmd;

    if (ccf->user != (hlv_uid_t) HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    if (geteuid() != 0) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "the \"user\" directive makes sense only "
                           "if the master process runs "
                           "with super-user privileges, ignored");
        return HLV_CONF_OK;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccf->username = (char *) value[1].data;

    hlv_set_errno(0);
    pwd = getpwnam((const char *) value[1].data);
    if (pwd == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                           "getpwnam(\"%s\") failed", value[1].data);
        return HLV_CONF_ERROR;
    }

    ccf->user = pwd->pw_uid;

    group = (char *) ((cf->args->nelts == 2) ? value[1].data : value[2].data);

    hlv_set_errno(0);
    grp = getgrnam(group);
    if (grp == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                           "getgrnam(\"%s\") failed", group);
        return HLV_CONF_ERROR;
    }

    ccf->group = grp->gr_gid;

    return HLV_CONF_OK;
}


static char *
hlv_set_env(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_core_conf_t  *ccf = (hlv_core_conf_t *) conf;

    hlv_str_t   *value, *var;
    hlv_uint_t   i;

    (void) cmd;

    var = hlv_array_push_type<hlv_str_t>(&ccf->env);
    if (var == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);
    *var = value[1];

    /* NAME=value keeps the whole text; len covers the name only */

    for (i = 0; i < value[1].len; i++) {

        if (value[1].data[i] == '=') {

            var->len = i;

            return HLV_CONF_OK;
        }
    }

    return HLV_CONF_OK;
}


static char *
hlv_set_priority(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_core_conf_t  *ccf = (hlv_core_conf_t *) conf;

    hlv_str_t   *value;
    hlv_int_t    priority;
    hlv_uint_t   n, minus;

    (void) cmd;

    if (ccf->priority != 0) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (value[1].data[0] == '-') {
        n = 1;
        minus = 1;

    } else if (value[1].data[0] == '+') {
        n = 1;
        minus = 0;

    } else {
        n = 0;
        minus = 0;
    }

    priority = hlv_atoi(&value[1].data[n], value[1].len - n);

    /* the setting is an int: a larger number would be stored cut */

    if (priority == HLV_ERROR || priority > INT_MAX) {
        return (char *) "invalid number";
    }

    ccf->priority = minus ? - (int) priority : (int) priority;

    return HLV_CONF_OK;
}


static char *
hlv_set_cpu_affinity(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_core_conf_t  *ccf = (hlv_core_conf_t *) conf;

    u_char         ch;
    hlv_str_t     *value;
    hlv_uint_t     i, n, cpu;
    hlv_cpuset_t  *mask;

    (void) cmd;

    if (ccf->cpu_affinity) {
        return (char *) "is duplicate";
    }

    mask = hlv_palloc_type<hlv_cpuset_t>(cf->pool, cf->args->nelts - 1);
    if (mask == NULL) {
        return HLV_CONF_ERROR;
    }

    ccf->cpu_affinity_n = cf->args->nelts - 1;
    ccf->cpu_affinity = mask;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "auto") == 0) {

        if (cf->args->nelts > 3) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid number of arguments in "
                               "\"worker_cpu_affinity\" directive");
            return HLV_CONF_ERROR;
        }

        ccf->cpu_affinity_auto = 1;

        CPU_ZERO(&mask[0]);
        for (i = 0; i < (hlv_uint_t) hlv_min(hlv_ncpu, CPU_SETSIZE); i++) {
            CPU_SET(i, &mask[0]);
        }

        n = 2;

    } else {
        n = 1;
    }

    for ( /* void */ ; n < cf->args->nelts; n++) {

        if (value[n].len > CPU_SETSIZE) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"worker_cpu_affinity\" supports up to %d "
                               "CPUs only", CPU_SETSIZE);
            return HLV_CONF_ERROR;
        }

        CPU_ZERO(&mask[n - 1]);

        /* the last character is CPU 0 */

        cpu = 0;

        for (i = value[n].len; i-- > 0; /* void */) {

            ch = value[n].data[i];

            if (ch == ' ') {
                continue;
            }

            cpu++;

            if (ch == '0') {
                continue;
            }

            if (ch == '1') {
                CPU_SET(cpu - 1, &mask[n - 1]);
                continue;
            }

            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid character \"%c\" in "
                               "\"worker_cpu_affinity\"", ch);
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


hlv_cpuset_t *
hlv_get_cpu_affinity(hlv_uint_t n)
{
    static hlv_cpuset_t  result;

    hlv_uint_t        i, k;
    hlv_cpuset_t     *mask;
    hlv_core_conf_t  *ccf;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(hlv_cycle->conf_ctx,
                                             hlv_core_module);

    if (ccf->cpu_affinity == NULL) {
        return NULL;
    }

    if (ccf->cpu_affinity_auto) {
        mask = &ccf->cpu_affinity[ccf->cpu_affinity_n - 1];

        /* worker n takes the (n mod k)-th of the k CPUs of the mask */

        k = CPU_COUNT(mask);

        if (k == 0) {
            return NULL;
        }

        n %= k;

        for (i = 0; /* void */ ; i++) {
            if (CPU_ISSET(i, mask) && n-- == 0) {
                break;
            }
        }

        CPU_ZERO(&result);
        CPU_SET(i, &result);

        return &result;
    }

    if (ccf->cpu_affinity_n > n) {
        return &ccf->cpu_affinity[n];
    }

    return &ccf->cpu_affinity[ccf->cpu_affinity_n - 1];
}


static char *
hlv_set_worker_processes(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t        *value;
    hlv_core_conf_t  *ccf;

    (void) cmd;

    ccf = (hlv_core_conf_t *) conf;

    if (ccf->worker_processes != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "auto") == 0) {
        ccf->worker_processes = hlv_ncpu;
        return HLV_CONF_OK;
    }

    ccf->worker_processes = hlv_atoi(value[1].data, value[1].len);

    if (ccf->worker_processes == HLV_ERROR) {
        return (char *) "invalid value";
    }

    return HLV_CONF_OK;
}


char **
hlv_set_environment(hlv_cycle_t *cycle, hlv_uint_t *last)
{
    char                **p, **env;
    hlv_str_t            *var;
    hlv_uint_t            i, n;
    hlv_core_conf_t      *ccf;
    hlv_pool_cleanup_t   *cln;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    if (last == NULL && ccf->environment) {
        return ccf->environment;
    }

    var = hlv_array_elts<hlv_str_t>(&ccf->env);

    for (i = 0; i < ccf->env.nelts; i++) {
        if (hlv_strcmp(var[i].data, "TZ") == 0
            || hlv_strncmp(var[i].data, "TZ=", 3) == 0)
        {
            goto tz_found;
        }
    }

    var = hlv_array_push_type<hlv_str_t>(&ccf->env);
    if (var == NULL) {
        return NULL;
    }

    var->len = 2;
    var->data = (u_char *) "TZ";

    var = hlv_array_elts<hlv_str_t>(&ccf->env);

tz_found:

    n = 0;

    for (i = 0; i < ccf->env.nelts; i++) {

        if (var[i].data[var[i].len] == '=') {
            n++;
            continue;
        }

        for (p = hlv_os_environ; *p; p++) {

            if (hlv_strncmp(*p, var[i].data, var[i].len) == 0
                && (*p)[var[i].len] == '=')
            {
                n++;
                break;
            }
        }
    }

    if (last) {
        env = (char **) hlv_alloc((*last + n + 1) * sizeof(char *),
                                  cycle->log);
        if (env == NULL) {
            return NULL;
        }

        *last = n;

    } else {
        cln = hlv_pool_cleanup_add(cycle->pool, 0);
        if (cln == NULL) {
            return NULL;
        }

        env = (char **) hlv_alloc((n + 1) * sizeof(char *), cycle->log);
        if (env == NULL) {
            return NULL;
        }

        cln->handler = hlv_cleanup_environment;
        cln->data = env;
    }

    n = 0;

    for (i = 0; i < ccf->env.nelts; i++) {

        if (var[i].data[var[i].len] == '=') {
            env[n++] = (char *) var[i].data;
            continue;
        }

        for (p = hlv_os_environ; *p; p++) {

            if (hlv_strncmp(*p, var[i].data, var[i].len) == 0
                && (*p)[var[i].len] == '=')
            {
                env[n++] = *p;
                break;
            }
        }
    }

    env[n] = NULL;

    if (last == NULL) {
        ccf->environment = env;
        environ = env;
    }

    return env;
}


static void
hlv_cleanup_environment(void *data)
{
    char  **env = (char **) data;

    if (environ == env) {

        /*
         * if the environment is still used, as it happens on exit,
         * the only option is to leak it
         */

        return;
    }

    hlv_free(env);
}


hlv_pid_t
hlv_exec_new_binary(hlv_cycle_t *cycle, char *const *argv)
{
    char              **env, *var;
    u_char             *p;
    hlv_uint_t          i, n;
    hlv_pid_t           pid;
    hlv_exec_ctx_t      ctx;
    hlv_core_conf_t    *ccf;
    hlv_listening_t    *ls;

    hlv_memzero(&ctx, sizeof(hlv_exec_ctx_t));

    ctx.path = argv[0];
    ctx.name = (char *) "new binary process";
    ctx.argv = argv;

    n = 2;
    env = hlv_set_environment(cycle, &n);
    if (env == NULL) {
        return HLV_INVALID_PID;
    }

    var = (char *) hlv_alloc(sizeof(HALVO_VAR)
                             + cycle->listening.nelts * (HLV_INT32_LEN + 1)
                             + 2,
                             cycle->log);
    if (var == NULL) {
        hlv_free(env);
        return HLV_INVALID_PID;
    }

    p = hlv_cpymem(var, HALVO_VAR "=", sizeof(HALVO_VAR));

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {
        p = hlv_sprintf(p, "%ud;", (unsigned) ls[i].fd);
    }

    *p = '\0';

    env[n++] = var;

    env[n++] = (char *) HLV_SPARE_ENV;

    env[n] = NULL;

    ctx.envp = (char *const *) env;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    if (hlv_rename_file(ccf->pid.data, ccf->oldpid.data) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      hlv_rename_file_n " %s to %s failed "
                      "before executing new binary process \"%s\"",
                      ccf->pid.data, ccf->oldpid.data, argv[0]);

        hlv_free(env);
        hlv_free(var);

        return HLV_INVALID_PID;
    }

    pid = hlv_execute(cycle, &ctx);

    if (pid == HLV_INVALID_PID) {
        if (hlv_rename_file(ccf->oldpid.data, ccf->pid.data)
            == HLV_FILE_ERROR)
        {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          hlv_rename_file_n " %s back to %s failed after "
                          "an attempt to execute new binary process \"%s\"",
                          ccf->oldpid.data, ccf->pid.data, argv[0]);
        }
    }

    hlv_free(env);
    hlv_free(var);

    return pid;
}
