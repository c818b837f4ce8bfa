#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


typedef struct {
    unsigned  respawn:1;
    unsigned  just_spawn:1;
    unsigned  detached:1;
} hlv_spawn_kind_t;


/* the bits of a new slot, indexed by -1 - kind */
static const hlv_spawn_kind_t  hlv_spawn_kinds[] = {
    { 0, 0, 0 },    /* HLV_SPAWN_ONCE */
    { 0, 1, 0 },    /* HLV_SPAWN_ONCE_NEW */
    { 1, 0, 0 },    /* HLV_SPAWN_RESPAWN */
    { 1, 1, 0 },    /* HLV_SPAWN_RESPAWN_NEW */
    { 0, 0, 1 },    /* HLV_SPAWN_DETACHED */
};

static_assert(sizeof(hlv_spawn_kinds) / sizeof(hlv_spawn_kinds[0])
              == - HLV_SPAWN_DETACHED);


static void hlv_execute_proc(hlv_cycle_t *cycle, void *data);
static void hlv_process_get_status(void);
static void hlv_unlock_mutexes(hlv_pid_t pid);


hlv_pid_t       hlv_pid;
hlv_pid_t       hlv_parent;
hlv_uint_t      hlv_process;
hlv_pid_t       hlv_new_binary;
hlv_uint_t      hlv_daemonized;
hlv_uint_t      hlv_inherited;

int             hlv_argc;
char          **hlv_argv;
char          **hlv_os_environ;

hlv_socket_t    hlv_channel;
hlv_int_t       hlv_process_slot;
hlv_int_t       hlv_last_process;
hlv_process_t   hlv_processes[HLV_MAX_PROCESSES];


hlv_signal_t  signals[] = {
    { hlv_signal_value(HLV_RECONFIGURE_SIGNAL),
      (char *) "SIG" "HUP",
      (char *) "reload",
      hlv_signal_handler },

    { hlv_signal_value(HLV_REOPEN_SIGNAL),
      (char *) "SIG" "USR1",
      (char *) "reopen",
      hlv_signal_handler },

    { hlv_signal_value(HLV_NOACCEPT_SIGNAL),
      (char *) "SIG" "WINCH",
      (char *) "",
      hlv_signal_handler },

    { hlv_signal_value(HLV_TERMINATE_SIGNAL),
      (char *) "SIG" "TERM",
      (char *) "stop",
      hlv_signal_handler },

    { hlv_signal_value(HLV_SHUTDOWN_SIGNAL),
      (char *) "SIG" "QUIT",
      (char *) "quit",
      hlv_signal_handler },

    { hlv_signal_value(HLV_CHANGEBIN_SIGNAL),
      (char *) "SIG" "USR2",
      (char *) "",
      hlv_signal_handler },

    { SIGALRM, (char *) "SIGALRM", (char *) "", hlv_signal_handler },

    { SIGINT, (char *) "SIGINT", (char *) "", hlv_signal_handler },

    { SIGIO, (char *) "SIGIO", (char *) "", hlv_signal_handler },

    { SIGCHLD, (char *) "SIGCHLD", (char *) "", hlv_signal_handler },

    { SIGSYS, (char *) "SIGSYS, SIG_IGN", (char *) "", NULL },

    { SIGPIPE, (char *) "SIGPIPE, SIG_IGN", (char *) "", NULL },

    { 0, NULL, (char *) "", NULL }
};


hlv_pid_t
hlv_spawn_process(hlv_cycle_t *cycle, hlv_spawn_proc_pt proc, void *data,
    char *name, hlv_int_t respawn)
{
    u_long          on;
    hlv_pid_t       pid;
    hlv_int_t       s;
    hlv_process_t  *p;

    const hlv_spawn_kind_t  *kind;

    if (respawn >= 0) {
        s = respawn;

    } else {
        for (s = 0; s < hlv_last_process; s++) {
            if (hlv_processes[s].pid == -1) {
                break;
            }
        }

        if (s == HLV_MAX_PROCESSES) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, 0,
                          "no more than %d processes can be spawned",
                          HLV_MAX_PROCESSES);
            return HLV_INVALID_PID;
        }
    }

    p = &hlv_processes[s];

    if (respawn != HLV_SPAWN_DETACHED) {

        /* the master's end is [0], the child's end is [1] */

        if (socketpair(AF_UNIX, SOCK_STREAM, 0, p->channel) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "socketpair() failed while spawning \"%s\"", name);
            p->channel[0] = -1;
            p->channel[1] = -1;
            return HLV_INVALID_PID;
        }

        if (hlv_nonblocking(p->channel[0]) == -1
            || hlv_nonblocking(p->channel[1]) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          hlv_nonblocking_n " failed while spawning \"%s\"",
                          name);
            goto failed;
        }

        /* a child writing to the master wakes it with SIGIO */

        on = 1;
        if (ioctl(p->channel[0], FIOASYNC, &on) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "ioctl(FIOASYNC) failed while spawning \"%s\"",
                          name);
            goto failed;
        }

        if (fcntl(p->channel[0], F_SETOWN, hlv_pid) == -1) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "fcntl(F_SETOWN) failed while spawning \"%s\"",
                          name);
            goto failed;
        }

        if (fcntl(p->channel[0], F_SETFD, FD_CLOEXEC) == -1
            || fcntl(p->channel[1], F_SETFD, FD_CLOEXEC) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "fcntl(FD_CLOEXEC) failed while spawning \"%s\"",
                          name);
            goto failed;
        }

        hlv_channel = p->channel[1];

    } else {
        p->channel[0] = -1;
        p->channel[1] = -1;
    }

    hlv_process_slot = s;

    pid = fork();

    switch (pid) {

    case -1:
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "fork() failed while spawning \"%s\"", name);

        if (respawn != HLV_SPAWN_DETACHED) {
            goto failed;
        }

        return HLV_INVALID_PID;

    case 0:
        hlv_parent = hlv_pid;
        hlv_pid = hlv_getpid();

        /*
         * signals the master has not acted on yet are its own: a reopen
         * now would run before the process has its user
         */
        hlv_reap = 0;
        hlv_sigio = 0;
        hlv_sigalrm = 0;
        hlv_terminate = 0;
        hlv_quit = 0;
        hlv_debug_quit = 0;
        hlv_noaccept = 0;
        hlv_reconfigure = 0;
        hlv_reopen = 0;
        hlv_change_binary = 0;

        proc(cycle, data);
        break;

    default:
        break;
    }

    hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0, "start %s %P", name, pid);

    p->pid = pid;
    p->exited = 0;

    if (respawn >= 0) {
        return pid;
    }

    p->proc = proc;
    p->data = data;
    p->name = name;
    p->exiting = 0;

    kind = &hlv_spawn_kinds[-respawn - 1];

    p->respawn = kind->respawn;
    p->just_spawn = kind->just_spawn;
    p->detached = kind->detached;

    if (s == hlv_last_process) {
        hlv_last_process++;
    }

    return pid;

failed:

    /*
     * the numbers are closed: a slot left for a later respawn must not
     * close them again once they belong to other descriptors
     */

    hlv_close_channel(p->channel, cycle->log);

    p->channel[0] = -1;
    p->channel[1] = -1;

    return HLV_INVALID_PID;
}


hlv_pid_t
hlv_execute(hlv_cycle_t *cycle, hlv_exec_ctx_t *ctx)
{
    return hlv_spawn_process(cycle, hlv_execute_proc, ctx, ctx->name,
                             HLV_SPAWN_DETACHED);
}


static void
hlv_execute_proc(hlv_cycle_t *cycle, void *data)
{
    hlv_exec_ctx_t  *ctx = (hlv_exec_ctx_t *) data;

    if (execve(ctx->path, ctx->argv, ctx->envp) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "execve() failed while executing %s \"%s\"",
                      ctx->name, ctx->path);
    }

    exit(1);
}


hlv_int_t
hlv_init_signals(hlv_log_t *log)
{
    hlv_signal_t      *sig;
    struct sigaction   sa;

    for (sig = signals; sig->signo != 0; sig++) {
        hlv_memzero(&sa, sizeof(struct sigaction));

        if (sig->handler) {
            sa.sa_sigaction = sig->handler;
            sa.sa_flags = SA_SIGINFO;

        } else {
            sa.sa_handler = SIG_IGN;
        }

        sigemptyset(&sa.sa_mask);

        if (sigaction(sig->signo, &sa, NULL) == -1) {
            hlv_log_error(HLV_LOG_EMERG, log, hlv_errno,
                          "sigaction(%s) failed", sig->signame);
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


void
hlv_signal_handler(int signo, siginfo_t *siginfo, void *ucontext)
{
    char            *action;
    hlv_int_t        ignore;
    hlv_err_t        err;
    hlv_signal_t    *sig;

    (void) ucontext;

    ignore = 0;

    err = hlv_errno;

    for (sig = signals; sig->signo != 0; sig++) {
        if (sig->signo == signo) {
            break;
        }
    }

    hlv_time_sigsafe_update();

    action = (char *) "";

    switch (hlv_process) {

    case HLV_PROCESS_MASTER:
    case HLV_PROCESS_SINGLE:
        switch (signo) {

        case hlv_signal_value(HLV_SHUTDOWN_SIGNAL):
            hlv_quit = 1;
            action = (char *) ", shutting down";
            break;

        case hlv_signal_value(HLV_TERMINATE_SIGNAL):
        case SIGINT:
            hlv_terminate = 1;
            action = (char *) ", exiting";
            break;

        case hlv_signal_value(HLV_NOACCEPT_SIGNAL):
            if (hlv_daemonized) {
                hlv_noaccept = 1;
                action = (char *) ", stop accepting connections";
            }
            break;

        case hlv_signal_value(HLV_RECONFIGURE_SIGNAL):
            hlv_reconfigure = 1;
            action = (char *) ", reconfiguring";
            break;

        case hlv_signal_value(HLV_REOPEN_SIGNAL):
            hlv_reopen = 1;
            action = (char *) ", reopening logs";
            break;

        case hlv_signal_value(HLV_CHANGEBIN_SIGNAL):
            if (hlv_getppid() == hlv_parent || hlv_new_binary > 0) {

                /*
                 * an old master still runs: either this one is its new
                 * executable, or this one started a new executable that
                 * still runs
                 */

                action = (char *) ", ignoring";
                ignore = 1;
                break;
            }

            hlv_change_binary = 1;
            action = (char *) ", changing binary";
            break;

        case SIGALRM:
            hlv_sigalrm = 1;
            break;

        case SIGIO:
            hlv_sigio = 1;
            break;

        case SIGCHLD:
            hlv_reap = 1;
            break;
        }

        break;

    case HLV_PROCESS_WORKER:
    case HLV_PROCESS_HELPER:
        switch (signo) {

        case hlv_signal_value(HLV_NOACCEPT_SIGNAL):
            if (!hlv_daemonized) {
                break;
            }
            hlv_debug_quit = 1;
            /* fall through */
        case hlv_signal_value(HLV_SHUTDOWN_SIGNAL):
            hlv_quit = 1;
            action = (char *) ", shutting down";
            break;

        case hlv_signal_value(HLV_TERMINATE_SIGNAL):
        case SIGINT:
            hlv_terminate = 1;
            action = (char *) ", exiting";
            break;

        case hlv_signal_value(HLV_REOPEN_SIGNAL):
            hlv_reopen = 1;
            action = (char *) ", reopening logs";
            break;

        case hlv_signal_value(HLV_RECONFIGURE_SIGNAL):
        case hlv_signal_value(HLV_CHANGEBIN_SIGNAL):
        case SIGIO:
            action = (char *) ", ignoring";
            break;
        }

        break;
    }

    if (siginfo && siginfo->si_pid) {
        hlv_log_error(HLV_LOG_NOTICE, hlv_cycle->log, 0,
                      "signal %d (%s) received from %P%s",
                      signo, sig->signame, siginfo->si_pid, action);

    } else {
        hlv_log_error(HLV_LOG_NOTICE, hlv_cycle->log, 0,
                      "signal %d (%s) received%s",
                      signo, sig->signame, action);
    }

    if (ignore) {
        hlv_log_error(HLV_LOG_CRIT, hlv_cycle->log, 0,
                      "the changing binary signal is ignored: "
                      "you should shutdown or terminate "
                      "before either old or new binary's process");
    }

    if (signo == SIGCHLD) {
        hlv_process_get_status();
    }

    hlv_set_errno(err);
}


static void
hlv_process_get_status(void)
{
    int              status;
    char            *process;
    hlv_pid_t        pid;
    hlv_err_t        err;
    hlv_int_t        i;
    hlv_uint_t       one;

    one = 0;

    for ( ;; ) {
        pid = waitpid(-1, &status, WNOHANG);

        if (pid == 0) {
            return;
        }

        if (pid == -1) {
            err = hlv_errno;

            if (err == HLV_EINTR) {
                continue;
            }

            if (err == HLV_ECHILD && one) {
                return;
            }

            /* the Linux kernel may report no children while one exits */

            if (err == HLV_ECHILD) {
                hlv_log_error(HLV_LOG_INFO, hlv_cycle->log, err,
                              "waitpid() failed");
                return;
            }

            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, err,
                          "waitpid() failed");
            return;
        }

        one = 1;
        process = (char *) "unknown process";

        for (i = 0; i < hlv_last_process; i++) {
            if (hlv_processes[i].pid == pid) {
                hlv_processes[i].status = status;
                hlv_processes[i].exited = 1;
                process = hlv_processes[i].name;
                break;
            }
        }

        if (WTERMSIG(status)) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                          "%s %P exited on signal %d%s",
                          process, pid, WTERMSIG(status),
                          WCOREDUMP(status) ? " (core dumped)" : "");

        } else {
            hlv_log_error(HLV_LOG_NOTICE, hlv_cycle->log, 0,
                          "%s %P exited with code %d",
                          process, pid, WEXITSTATUS(status));
        }

        if (WEXITSTATUS(status) == 2
            && i < hlv_last_process
            && hlv_processes[i].respawn)
        {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                          "%s %P exited with fatal code %d "
                          "and cannot be respawned",
                          process, pid, WEXITSTATUS(status));
            hlv_processes[i].respawn = 0;
        }

        hlv_unlock_mutexes(pid);
    }
}


static void
hlv_unlock_mutexes(hlv_pid_t pid)
{
    hlv_list_t       *shared;
    hlv_slab_pool_t  *sp;

    /* a child that died holding a lock would hold it for ever */

    if (hlv_accept_mutex_ptr) {
        (void) hlv_shmtx_force_unlock(&hlv_accept_mutex, pid);
    }

    /* the zone list is only read here: volatile guards nothing of it */
    shared = const_cast<hlv_list_t *>(&hlv_cycle->shared_memory);

    for (hlv_shm_zone_t &shm_zone : hlv_list_items<hlv_shm_zone_t>(shared)) {
        sp = (hlv_slab_pool_t *) shm_zone.shm.addr;

        if (sp == NULL) {
            continue;
        }

        if (hlv_shmtx_force_unlock(&sp->mutex, pid)) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                          "shared memory zone \"%V\" was locked by %P",
                          &shm_zone.shm.name, pid);
        }
    }
}


void
hlv_debug_point(void)
{
    hlv_core_conf_t  *ccf;

    if (hlv_cycle == NULL || hlv_cycle->conf_ctx == NULL) {
        return;
    }

    ccf = hlv_get_conf_type<hlv_core_conf_t>(hlv_cycle->conf_ctx,
                                             hlv_core_module);

    switch (ccf->debug_points) {

    case HLV_DEBUG_POINTS_STOP:
        raise(SIGSTOP);
        break;

    case HLV_DEBUG_POINTS_ABORT:
        hlv_abort();
    }
}


hlv_int_t
hlv_os_signal_process(hlv_cycle_t *cycle, char *name, hlv_pid_t pid)
{
    hlv_signal_t  *sig;

    for (sig = signals; sig->signo != 0; sig++) {
        if (sig->name[0] != '\0' && hlv_strcmp(name, sig->name) == 0) {
            if (kill(pid, sig->signo) != -1) {
                return 0;
            }

            hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                          "kill(%P, %d) failed", pid, sig->signo);
        }
    }

    return 1;
}
