#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>


static void hlv_start_worker_processes(hlv_cycle_t *cycle, hlv_int_t n,
    hlv_int_t type);
static void hlv_start_cache_manager_processes(hlv_cycle_t *cycle,
    hlv_uint_t respawn);
static void hlv_pass_open_channel(hlv_cycle_t *cycle);
static void hlv_signal_worker_processes(hlv_cycle_t *cycle, int signo);
static hlv_uint_t hlv_reap_children(hlv_cycle_t *cycle);
static void hlv_master_process_exit(hlv_cycle_t *cycle);
static void hlv_worker_process_cycle(hlv_cycle_t *cycle, void *data);
static void hlv_worker_process_init(hlv_cycle_t *cycle, hlv_int_t worker);
static void hlv_worker_process_exit(hlv_cycle_t *cycle);
static void hlv_channel_handler(hlv_event_t *ev);
static void hlv_cache_manager_process_cycle(hlv_cycle_t *cycle, void *data);
static void hlv_cache_manager_process_handler(hlv_event_t *ev);
static void hlv_cache_loader_process_handler(hlv_event_t *ev);
static void hlv_switch_to_exit_log(hlv_cycle_t *cycle);
static void hlv_call_init_process(hlv_cycle_t *cycle);
static void hlv_call_exit_process(hlv_cycle_t *cycle);
static void hlv_start_processes(hlv_cycle_t *cycle, hlv_int_t type,
    hlv_uint_t respawn);
static void hlv_worker_change_user(hlv_cycle_t *cycle, hlv_core_conf_t *ccf);
static hlv_cycle_t *hlv_reload(hlv_cycle_t *cycle);
static void hlv_reopen_logs(hlv_cycle_t *cycle, hlv_uid_t user);


hlv_uint_t    hlv_worker;
hlv_uint_t    hlv_exiting;
hlv_uint_t    hlv_noaccepting;
hlv_uint_t    hlv_restart;

sig_atomic_t  hlv_reap;
sig_atomic_t  hlv_sigio;
sig_atomic_t  hlv_sigalrm;
sig_atomic_t  hlv_terminate;
sig_atomic_t  hlv_quit;
sig_atomic_t  hlv_debug_quit;
sig_atomic_t  hlv_noaccept;
sig_atomic_t  hlv_reconfigure;
sig_atomic_t  hlv_reopen;
sig_atomic_t  hlv_change_binary;


static u_char  master_process[] = "master process";


static hlv_cache_manager_ctx_t  hlv_cache_manager_ctx = {
    hlv_cache_manager_process_handler, (char *) "cache manager process", 0
};

static hlv_cache_manager_ctx_t  hlv_cache_loader_ctx = {
    hlv_cache_loader_process_handler, (char *) "cache loader process", 60000
};


/* what a process logs through once its cycle pool is gone */
static hlv_cycle_t      hlv_exit_cycle;
static hlv_log_t        hlv_exit_log;
static hlv_open_file_t  hlv_exit_log_file;


void
hlv_master_process_cycle(hlv_cycle_t *cycle)
{
    char              *title;
    u_char            *p;
    size_t             size;
    hlv_int_t          i;
    hlv_uint_t         sigio;
    hlv_pid_t          pid;
    sigset_t           set;
    struct itimerval   itv;
    hlv_uint_t         live;
    hlv_msec_t         delay;
    hlv_core_conf_t   *ccf;

    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGIO);
    sigaddset(&set, SIGINT);
    sigaddset(&set, hlv_signal_value(HLV_RECONFIGURE_SIGNAL));
    sigaddset(&set, hlv_signal_value(HLV_REOPEN_SIGNAL));
    sigaddset(&set, hlv_signal_value(HLV_NOACCEPT_SIGNAL));
    sigaddset(&set, hlv_signal_value(HLV_TERMINATE_SIGNAL));
    sigaddset(&set, hlv_signal_value(HLV_SHUTDOWN_SIGNAL));
    sigaddset(&set, hlv_signal_value(HLV_CHANGEBIN_SIGNAL));

    if (sigprocmask(SIG_BLOCK, &set, NULL) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "sigprocmask() failed");
    }

    sigemptyset(&set);


    size = sizeof(master_process);

    for (i = 0; i < hlv_argc; i++) {
        size += hlv_strlen(hlv_argv[i]) + 1;
    }

    title = hlv_pnalloc_type<char>(cycle->pool, size);
    if (title == NULL) {
        /* fatal */
        exit(2);
    }

    p = hlv_cpymem(title, master_process, sizeof(master_process) - 1);
    for (i = 0; i < hlv_argc; i++) {
        *p++ = ' ';
        p = hlv_cpystrn(p, (u_char *) hlv_argv[i], size);
    }

    hlv_setproctitle(title);


    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    hlv_start_processes(cycle, HLV_SPAWN_RESPAWN, 0);

    hlv_new_binary = 0;
    delay = 0;
    sigio = 0;
    live = 1;

    for ( ;; ) {
        if (delay) {
            if (hlv_sigalrm) {
                sigio = 0;
                delay *= 2;
                hlv_sigalrm = 0;
            }

            itv.it_interval.tv_sec = 0;
            itv.it_interval.tv_usec = 0;
            itv.it_value.tv_sec = delay / 1000;
            itv.it_value.tv_usec = (delay % 1000) * 1000;

            if (setitimer(ITIMER_REAL, &itv, NULL) == -1) {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                              "setitimer() failed");
            }
        }

        sigsuspend(&set);

        hlv_time_update();

        if (hlv_reap) {
            hlv_reap = 0;
            live = hlv_reap_children(cycle);
        }

        if (!live && (hlv_terminate || hlv_quit)) {
            hlv_master_process_exit(cycle);
        }

        if (hlv_terminate) {
            if (delay == 0) {
                delay = 50;
            }

            if (sigio) {
                sigio--;
                continue;
            }

            sigio = ccf->worker_processes + 2 /* cache processes */;

            if (delay > 1000) {
                hlv_signal_worker_processes(cycle, SIGKILL);
            } else {
                hlv_signal_worker_processes(cycle,
                                       hlv_signal_value(HLV_TERMINATE_SIGNAL));
            }

            continue;
        }

        if (hlv_quit) {
            hlv_signal_worker_processes(cycle,
                                        hlv_signal_value(HLV_SHUTDOWN_SIGNAL));
            hlv_close_listening_sockets(cycle);

            continue;
        }

        if (hlv_reconfigure) {
            hlv_reconfigure = 0;

            if (hlv_new_binary) {
                hlv_start_processes(cycle, HLV_SPAWN_RESPAWN, 0);
                hlv_noaccepting = 0;

                continue;
            }

            cycle = hlv_reload(cycle);
            if (cycle == NULL) {
                cycle = (hlv_cycle_t *) hlv_cycle;
                continue;
            }
            ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx,
                                                     hlv_core_module);
            hlv_start_processes(cycle, HLV_SPAWN_RESPAWN_NEW, 1);

            /* allow new processes to start */
            hlv_msleep(100);

            live = 1;
            hlv_signal_worker_processes(cycle,
                                        hlv_signal_value(HLV_SHUTDOWN_SIGNAL));
        }

        if (hlv_restart) {
            hlv_restart = 0;
            hlv_start_processes(cycle, HLV_SPAWN_RESPAWN, 0);
            live = 1;
        }

        if (hlv_reopen) {
            hlv_reopen = 0;
            hlv_reopen_logs(cycle, ccf->user);
            hlv_signal_worker_processes(cycle,
                                        hlv_signal_value(HLV_REOPEN_SIGNAL));
        }

        if (hlv_change_binary) {
            hlv_change_binary = 0;
            hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "changing binary");

            /* a failed start leaves no new executable to wait for */
            pid = hlv_exec_new_binary(cycle, hlv_argv);
            hlv_new_binary = (pid == HLV_INVALID_PID) ? 0 : pid;
        }

        if (hlv_noaccept) {
            hlv_noaccept = 0;
            hlv_noaccepting = 1;
            hlv_signal_worker_processes(cycle,
                                        hlv_signal_value(HLV_SHUTDOWN_SIGNAL));
        }
    }
}


void
hlv_single_process_cycle(hlv_cycle_t *cycle)
{
    if (hlv_set_environment(cycle, NULL) == NULL) {
        /* fatal */
        exit(2);
    }

    hlv_call_init_process(cycle);

    for ( ;; ) {
        hlv_process_events_and_timers(cycle);

        if (hlv_terminate || hlv_quit) {
            hlv_call_exit_process(cycle);
            hlv_master_process_exit(cycle);
        }

        if (hlv_reconfigure) {
            hlv_reconfigure = 0;
            cycle = hlv_reload(cycle);
            if (cycle == NULL) {
                cycle = (hlv_cycle_t *) hlv_cycle;
                continue;
            }

            if (hlv_event_take_over_cycle(cycle, cycle->old_cycle)
                != HLV_OK)
            {
                /* fatal */
                exit(2);
            }
        }

        if (hlv_reopen) {
            hlv_reopen = 0;
            hlv_reopen_logs(cycle, (hlv_uid_t) -1);
        }
    }
}


/* the new configuration made current, or null: the running one stays */

static hlv_cycle_t *
hlv_reload(hlv_cycle_t *cycle)
{
    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "reconfiguring");

    cycle = hlv_init_cycle(cycle);
    if (cycle == NULL) {
        return NULL;
    }

    hlv_cycle = cycle;

    return cycle;
}


static void
hlv_reopen_logs(hlv_cycle_t *cycle, hlv_uid_t user)
{
    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "reopening logs");
    hlv_reopen_files(cycle, user);
}


/* a generation: its workers, then its cache manager and loader */

static void
hlv_start_processes(hlv_cycle_t *cycle, hlv_int_t type, hlv_uint_t respawn)
{
    hlv_core_conf_t  *ccf;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    hlv_start_worker_processes(cycle, ccf->worker_processes, type);
    hlv_start_cache_manager_processes(cycle, respawn);
}


static void
hlv_start_worker_processes(hlv_cycle_t *cycle, hlv_int_t n, hlv_int_t type)
{
    hlv_int_t  i;

    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "start worker processes");

    for (i = 0; i < n; i++) {

        if (hlv_spawn_process(cycle, hlv_worker_process_cycle,
                              (void *) (intptr_t) i, (char *) "worker process",
                              type)
            == HLV_INVALID_PID)
        {
            /* there is no channel to announce */
            continue;
        }

        hlv_pass_open_channel(cycle);
    }
}


static void
hlv_start_cache_manager_processes(hlv_cycle_t *cycle, hlv_uint_t respawn)
{
    hlv_uint_t    i, manager, loader;
    hlv_path_t  **path;

    manager = 0;
    loader = 0;

    path = (hlv_path_t **) cycle->paths.elts;
    for (i = 0; i < cycle->paths.nelts; i++) {

        if (path[i]->manager) {
            manager = 1;
        }

        if (path[i]->loader) {
            loader = 1;
        }
    }

    if (manager == 0) {
        return;
    }

    if (hlv_spawn_process(cycle, hlv_cache_manager_process_cycle,
                          &hlv_cache_manager_ctx,
                          (char *) "cache manager process",
                          respawn ? HLV_SPAWN_RESPAWN_NEW : HLV_SPAWN_RESPAWN)
        != HLV_INVALID_PID)
    {
        hlv_pass_open_channel(cycle);
    }

    if (loader == 0) {
        return;
    }

    if (hlv_spawn_process(cycle, hlv_cache_manager_process_cycle,
                          &hlv_cache_loader_ctx,
                          (char *) "cache loader process",
                          respawn ? HLV_SPAWN_ONCE_NEW : HLV_SPAWN_ONCE)
        != HLV_INVALID_PID)
    {
        hlv_pass_open_channel(cycle);
    }
}


static void
hlv_channel_message(hlv_channel_t *ch, hlv_uint_t command, hlv_int_t slot,
    hlv_fd_t fd)
{
    hlv_memzero(ch, sizeof(hlv_channel_t));

    ch->command = command;
    ch->pid = (slot >= 0) ? hlv_processes[slot].pid : 0;
    ch->slot = slot;
    ch->fd = fd;
}


static void
hlv_pass_open_channel(hlv_cycle_t *cycle)
{
    hlv_int_t      i;
    hlv_channel_t  ch;

    hlv_channel_message(&ch, HLV_CHANNEL_OPEN, hlv_process_slot,
                        hlv_processes[hlv_process_slot].channel[0]);

    for (i = 0; i < hlv_last_process; i++) {

        if (i == hlv_process_slot
            || hlv_processes[i].pid == -1
            || hlv_processes[i].channel[0] == -1)
        {
            continue;
        }

        /* a full channel loses the message: the child does without it */
        (void) hlv_write_channel(hlv_processes[i].channel[0], &ch,
                                 sizeof(hlv_channel_t), cycle->log);
    }
}


static void
hlv_signal_worker_processes(hlv_cycle_t *cycle, int signo)
{
    hlv_int_t       i;
    hlv_err_t       err;
    hlv_uint_t      command;
    hlv_channel_t   ch;
    hlv_process_t  *p;

    switch (signo) {

    case hlv_signal_value(HLV_SHUTDOWN_SIGNAL):
        command = HLV_CHANNEL_QUIT;
        break;

    case hlv_signal_value(HLV_TERMINATE_SIGNAL):
        command = HLV_CHANNEL_TERMINATE;
        break;

    case hlv_signal_value(HLV_REOPEN_SIGNAL):
        command = HLV_CHANNEL_REOPEN;
        break;

    default:
        command = 0;
    }

    hlv_channel_message(&ch, command, -1, -1);

    for (i = 0; i < hlv_last_process; i++) {
        p = &hlv_processes[i];

        if (p->detached || p->pid == -1) {
            continue;
        }

        if (p->just_spawn) {
            p->just_spawn = 0;
            continue;
        }

        if (p->exiting && signo == hlv_signal_value(HLV_SHUTDOWN_SIGNAL)) {
            continue;
        }

        if (ch.command && p->channel[0] != -1) {
            if (hlv_write_channel(p->channel[0], &ch, sizeof(hlv_channel_t),
                                  cycle->log)
                == HLV_OK)
            {
                if (signo != hlv_signal_value(HLV_REOPEN_SIGNAL)) {
                    p->exiting = 1;
                }

                continue;
            }
        }

        if (kill(p->pid, signo) == -1) {
            err = hlv_errno;
            hlv_log_error(HLV_LOG_ALERT, cycle->log, err,
                          "kill(%P, %d) failed", p->pid, signo);

            if (err == HLV_ESRCH) {
                p->exited = 1;
                p->exiting = 0;
                hlv_reap = 1;
            }

            continue;
        }

        if (signo != hlv_signal_value(HLV_REOPEN_SIGNAL)) {
            p->exiting = 1;
        }
    }
}


/* a loader that died mid-walk must not keep its claim on the caches */
static void
hlv_cache_loader_reaped(hlv_cycle_t *cycle, hlv_pid_t pid)
{
    hlv_path_t  **path;

    path = hlv_array_elts<hlv_path_t *>(&cycle->paths);

    for (hlv_uint_t i = 0; i < cycle->paths.nelts; i++) {
        if (path[i]->loader_reaped) {
            path[i]->loader_reaped(path[i]->data, pid);
        }
    }
}


static hlv_uint_t
hlv_reap_children(hlv_cycle_t *cycle)
{
    hlv_int_t         i, n;
    hlv_uint_t        live;
    hlv_channel_t     ch;
    hlv_process_t    *p;
    hlv_core_conf_t  *ccf;

    live = 0;

    for (i = 0; i < hlv_last_process; i++) {
        p = &hlv_processes[i];

        if (p->pid == -1) {
            continue;
        }

        if (!p->exited) {
            /* a running new executable alone does not keep the master */
            if (p->exiting || !p->detached) {
                live = 1;
            }

            continue;
        }

        /* after a failed respawn it is closed and announced already */

        if (p->data == &hlv_cache_loader_ctx) {
            hlv_cache_loader_reaped(cycle, p->pid);
        }

        if (!p->detached && p->channel[0] != -1) {
            hlv_close_channel(p->channel, cycle->log);

            p->channel[0] = -1;
            p->channel[1] = -1;

            hlv_channel_message(&ch, HLV_CHANNEL_CLOSE, i, -1);

            for (n = 0; n < hlv_last_process; n++) {
                if (hlv_processes[n].exited
                    || hlv_processes[n].pid == -1
                    || hlv_processes[n].channel[0] == -1)
                {
                    continue;
                }

                (void) hlv_write_channel(hlv_processes[n].channel[0], &ch,
                                         sizeof(hlv_channel_t), cycle->log);
            }
        }

        if (p->respawn && !p->exiting && !hlv_terminate && !hlv_quit) {

            if (hlv_spawn_process(cycle, p->proc, p->data, p->name, i)
                == HLV_INVALID_PID)
            {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, 0,
                              "could not respawn %s", p->name);
                continue;
            }

            hlv_pass_open_channel(cycle);

            live = 1;

            continue;
        }

        if (p->pid == hlv_new_binary) {

            ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx,
                                                     hlv_core_module);

            if (hlv_rename_file((char *) ccf->oldpid.data,
                                (char *) ccf->pid.data)
                == HLV_FILE_ERROR)
            {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                              hlv_rename_file_n " %s back to %s failed "
                              "after the new binary process \"%s\" exited",
                              ccf->oldpid.data, ccf->pid.data, hlv_argv[0]);
            }

            hlv_new_binary = 0;

            if (hlv_noaccepting) {
                hlv_restart = 1;
                hlv_noaccepting = 0;
            }
        }

        if (i == hlv_last_process - 1) {
            hlv_last_process--;

        } else {
            p->pid = -1;
        }
    }

    return live;
}


static void
hlv_master_process_exit(hlv_cycle_t *cycle)
{
    hlv_uint_t  i;

    hlv_delete_pidfile(cycle);

    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_master) {
            cycle->modules[i]->exit_master(cycle);
        }
    }

    hlv_close_listening_sockets(cycle);

    hlv_switch_to_exit_log(cycle);

    hlv_destroy_pool(cycle->pool);

    exit(0);
}


static void
hlv_worker_process_cycle(hlv_cycle_t *cycle, void *data)
{
    hlv_int_t  worker = (intptr_t) data;

    hlv_process = HLV_PROCESS_WORKER;
    hlv_worker = worker;

    hlv_worker_process_init(cycle, worker);

    hlv_setproctitle((char *) "worker process");

    for ( ;; ) {

        if (hlv_exiting) {
            if (hlv_event_no_timers_left() == HLV_OK) {
                hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "exiting");
                hlv_worker_process_exit(cycle);
            }
        }

        hlv_process_events_and_timers(cycle);

        if (hlv_terminate) {
            hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "exiting");
            hlv_worker_process_exit(cycle);
        }

        if (hlv_quit) {
            hlv_quit = 0;
            hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0,
                          "gracefully shutting down");
            hlv_setproctitle((char *) "worker process is shutting down");

            if (!hlv_exiting) {
                hlv_exiting = 1;
                hlv_set_shutdown_timer(cycle);
                hlv_close_listening_sockets(cycle);
                hlv_close_idle_connections(cycle);
            }
        }

        if (hlv_reopen) {
            hlv_reopen = 0;
            hlv_reopen_logs(cycle, (hlv_uid_t) -1);
        }
    }
}


static void
hlv_worker_process_init(hlv_cycle_t *cycle, hlv_int_t worker)
{
    sigset_t          set;
    hlv_int_t         n;
    hlv_time_t       *tp;
    hlv_uint_t        i;
    hlv_cpuset_t     *cpu_affinity;
    struct rlimit     rlmt;
    hlv_core_conf_t  *ccf;
    hlv_listening_t  *ls;

    if (hlv_set_environment(cycle, NULL) == NULL) {
        /* fatal */
        exit(2);
    }

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    if (worker >= 0 && ccf->priority != 0) {
        if (setpriority(PRIO_PROCESS, 0, ccf->priority) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "setpriority(%d) failed", ccf->priority);
        }
    }

    if (ccf->rlimit_nofile != HLV_CONF_UNSET) {
        rlmt.rlim_cur = (rlim_t) ccf->rlimit_nofile;
        rlmt.rlim_max = (rlim_t) ccf->rlimit_nofile;

        if (setrlimit(RLIMIT_NOFILE, &rlmt) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "setrlimit(RLIMIT_NOFILE, %i) failed",
                          ccf->rlimit_nofile);
        }
    }

    if (ccf->rlimit_core != HLV_CONF_UNSET) {
        rlmt.rlim_cur = (rlim_t) ccf->rlimit_core;
        rlmt.rlim_max = (rlim_t) ccf->rlimit_core;

        if (setrlimit(RLIMIT_CORE, &rlmt) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "setrlimit(RLIMIT_CORE, %O) failed",
                          ccf->rlimit_core);
        }
    }

    if (geteuid() == 0) {
        hlv_worker_change_user(cycle, ccf);
    }

    if (worker >= 0) {
        cpu_affinity = hlv_get_cpu_affinity(worker);

        if (cpu_affinity) {
            hlv_setaffinity(cpu_affinity, cycle->log);
        }
    }

    /* allow coredump after setuid() */

    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "prctl(PR_SET_DUMPABLE) failed");
    }

    if (ccf->working_directory.len) {
        if (chdir((char *) ccf->working_directory.data) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "chdir(\"%s\") failed",
                          ccf->working_directory.data);
            /* fatal */
            exit(2);
        }
    }

    sigemptyset(&set);

    if (sigprocmask(SIG_SETMASK, &set, NULL) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "sigprocmask() failed");
    }

    tp = hlv_timeofday();
    srandom(((unsigned) hlv_pid << 16) ^ tp->sec ^ tp->msec);

    /* a fresh process has no events of the previous cycle to delete */

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {
        ls[i].previous = NULL;
    }

    hlv_call_init_process(cycle);

    for (n = 0; n < hlv_last_process; n++) {

        if (hlv_processes[n].pid == -1) {
            continue;
        }

        if (n == hlv_process_slot) {
            continue;
        }

        if (hlv_processes[n].channel[1] == -1) {
            continue;
        }

        if (close(hlv_processes[n].channel[1]) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "close() channel failed");
        }
    }

    if (close(hlv_processes[hlv_process_slot].channel[0]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "close() channel failed");
    }

    if (hlv_add_channel_event(cycle, hlv_channel, HLV_READ_EVENT,
                              hlv_channel_handler)
        == HLV_ERROR)
    {
        /* fatal */
        exit(2);
    }
}


/*
 * Root gives way to the configured user and group; with transparent
 * proxying the process keeps CAP_NET_RAW across the change.
 */

static void
hlv_worker_change_user(hlv_cycle_t *cycle, hlv_core_conf_t *ccf)
{
    if (setgid(ccf->group) == -1) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                      "setgid(%d) failed", (int) ccf->group);
        /* fatal */
        exit(2);
    }

    /*
     * going on without the user's own groups would keep root's
     * supplementary groups after setuid()
     */

    if (initgroups(ccf->username, ccf->group) == -1) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                      "initgroups(%s, %d) failed",
                      ccf->username, (int) ccf->group);
        /* fatal */
        exit(2);
    }

    if (ccf->transparent && ccf->user) {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "prctl(PR_SET_KEEPCAPS, 1) failed");
            /* fatal */
            exit(2);
        }
    }

    if (setuid(ccf->user) == -1) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                      "setuid(%d) failed", (int) ccf->user);
        /* fatal */
        exit(2);
    }

    if (ccf->transparent && ccf->user) {
        struct __user_cap_data_struct    data;
        struct __user_cap_header_struct  header;

        hlv_memzero(&header, sizeof(struct __user_cap_header_struct));
        hlv_memzero(&data, sizeof(struct __user_cap_data_struct));

        header.version = _LINUX_CAPABILITY_VERSION_1;
        data.effective = CAP_TO_MASK(CAP_NET_RAW);
        data.permitted = data.effective;

        if (syscall(SYS_capset, &header, &data) == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "capset() failed");
            /* fatal */
            exit(2);
        }
    }
}


/* a process that cannot set itself up exits with 2: it is not respawned */

static void
hlv_call_init_process(hlv_cycle_t *cycle)
{
    hlv_uint_t  i;

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_process
            && cycle->modules[i]->init_process(cycle) == HLV_ERROR)
        {
            /* fatal */
            exit(2);
        }
    }
}


static void
hlv_call_exit_process(hlv_cycle_t *cycle)
{
    hlv_uint_t  i;

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_process) {
            cycle->modules[i]->exit_process(cycle);
        }
    }
}


static void
hlv_worker_process_exit(hlv_cycle_t *cycle)
{
    hlv_uint_t         i;
    hlv_connection_t  *c;

    hlv_call_exit_process(cycle);

    if (hlv_exiting) {
        c = cycle->connections;

        for (i = 0; i < cycle->connection_n; i++) {
            if (hlv_connection_live(&c[i])) {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, 0,
                              "*%uA open socket #%d left in connection %ui",
                              c[i].number, c[i].fd, i);
                hlv_debug_quit = 1;
            }
        }
    }

    if (hlv_debug_quit) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, 0, "aborting");
        hlv_debug_point();
    }

    hlv_switch_to_exit_log(cycle);

    hlv_destroy_pool(cycle->pool);

    hlv_log_error(HLV_LOG_NOTICE, hlv_cycle->log, 0, "exit");

    exit(0);
}


static void
hlv_switch_to_exit_log(hlv_cycle_t *cycle)
{
    hlv_log_t  *log;

    /*
     * the cycle's log and its files live in the pool about to go:
     * keep a copy of the file target, writing to the same descriptor
     */

    log = hlv_log_get_file_log(cycle->log);

    if (log != NULL && log->file != NULL) {
        hlv_exit_log = *log;
        hlv_exit_log_file.fd = log->file->fd;

    } else {
        hlv_memzero(&hlv_exit_log, sizeof(hlv_log_t));
        hlv_exit_log.log_level = HLV_LOG_NOTICE;
        hlv_exit_log_file.fd = hlv_stderr;
    }

    hlv_exit_log.file = &hlv_exit_log_file;
    hlv_exit_log.next = NULL;
    hlv_exit_log.writer = NULL;

    hlv_exit_cycle.log = &hlv_exit_log;
    hlv_exit_cycle.files = cycle->files;
    hlv_exit_cycle.files_n = cycle->files_n;
    hlv_cycle = &hlv_exit_cycle;
}


static void
hlv_channel_handler(hlv_event_t *ev)
{
    hlv_int_t          n;
    hlv_channel_t      ch;
    hlv_connection_t  *c;

    if (ev->timedout) {
        ev->timedout = 0;
        return;
    }

    c = (hlv_connection_t *) ev->data;

    for ( ;; ) {

        n = hlv_read_channel(c->fd, &ch, sizeof(hlv_channel_t), ev->log);

        if (n == HLV_ERROR) {

            if (hlv_event_flags & HLV_USE_EPOLL_EVENT) {
                hlv_del_conn(c, 0);
            }

            hlv_close_connection(c);
            return;
        }

        if (n == HLV_AGAIN) {
            return;
        }

        switch (ch.command) {

        case HLV_CHANNEL_QUIT:
            hlv_quit = 1;
            break;

        case HLV_CHANNEL_TERMINATE:
            hlv_terminate = 1;
            break;

        case HLV_CHANNEL_REOPEN:
            hlv_reopen = 1;
            break;

        case HLV_CHANNEL_OPEN:

            if (ch.slot < 0 || ch.slot >= HLV_MAX_PROCESSES) {
                /* nowhere to keep the descriptor that came with it */
                (void) close(ch.fd);
                break;
            }

            hlv_processes[ch.slot].pid = ch.pid;
            hlv_processes[ch.slot].channel[0] = ch.fd;
            break;

        case HLV_CHANNEL_CLOSE:

            if (ch.slot < 0 || ch.slot >= HLV_MAX_PROCESSES) {
                break;
            }

            if (close(hlv_processes[ch.slot].channel[0]) == -1) {
                hlv_log_error(HLV_LOG_ALERT, ev->log, hlv_errno,
                              "close() channel failed");
            }

            hlv_processes[ch.slot].channel[0] = -1;
            break;
        }
    }
}


static void
hlv_cache_manager_process_cycle(hlv_cycle_t *cycle, void *data)
{
    hlv_cache_manager_ctx_t  *ctx = (hlv_cache_manager_ctx_t *) data;

    hlv_event_t       ev;
    hlv_connection_t  dumb;

    /*
     * Set the process type before closing the listening sockets:
     * only the master removes UNIX-domain socket files.
     */

    hlv_process = HLV_PROCESS_HELPER;

    hlv_close_listening_sockets(cycle);

    /* Set a moderate number of connections for a helper process. */
    cycle->connection_n = 512;

    hlv_worker_process_init(cycle, -1);

    /* code that takes a timer's data for its connection finds one unused */
    hlv_memzero(&dumb, sizeof(hlv_connection_t));
    dumb.fd = (hlv_socket_t) -1;

    hlv_memzero(&ev, sizeof(hlv_event_t));
    ev.handler = ctx->handler;
    ev.data = &dumb;
    ev.log = cycle->log;

    hlv_use_accept_mutex = 0;

    hlv_setproctitle(ctx->name);

    hlv_add_timer(&ev, ctx->delay);

    for ( ;; ) {

        if (hlv_terminate || hlv_quit) {
            hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "exiting");
            exit(0);
        }

        if (hlv_reopen) {
            hlv_reopen = 0;
            hlv_reopen_logs(cycle, (hlv_uid_t) -1);
        }

        hlv_process_events_and_timers(cycle);
    }
}


static void
hlv_cache_manager_process_handler(hlv_event_t *ev)
{
    hlv_uint_t    i;
    hlv_msec_t    next, n;
    hlv_path_t  **path;

    next = 60 * 60 * 1000;

    path = (hlv_path_t **) hlv_cycle->paths.elts;
    for (i = 0; i < hlv_cycle->paths.nelts; i++) {

        if (path[i]->manager) {
            n = path[i]->manager(path[i]->data);

            next = (n <= next) ? n : next;

            hlv_time_update();
        }
    }

    if (next == 0) {
        next = 1;
    }

    hlv_add_timer(ev, next);
}


static void
hlv_cache_loader_process_handler(hlv_event_t *ev)
{
    hlv_uint_t     i;
    hlv_path_t   **path;
    hlv_cycle_t   *cycle;

    (void) ev;

    cycle = (hlv_cycle_t *) hlv_cycle;

    path = (hlv_path_t **) cycle->paths.elts;
    for (i = 0; i < cycle->paths.nelts; i++) {

        if (hlv_terminate || hlv_quit) {
            break;
        }

        if (path[i]->loader) {
            path[i]->loader(path[i]->data);
            hlv_time_update();
        }
    }

    exit(0);
}
