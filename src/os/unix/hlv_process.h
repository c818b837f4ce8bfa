#ifndef HLV_PROCESS_H_INCLUDED_
#define HLV_PROCESS_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_process.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef pid_t       hlv_pid_t;

#define HLV_INVALID_PID  -1

#define hlv_getpid   getpid
#define hlv_getppid  getppid

#define HLV_PROCESS_SINGLE     0
#define HLV_PROCESS_MASTER     1
#define HLV_PROCESS_SIGNALLER  2
#define HLV_PROCESS_WORKER     3
#define HLV_PROCESS_HELPER     4


typedef void (*hlv_spawn_proc_pt)(hlv_cycle_t *cycle, void *data);

typedef struct {
    hlv_pid_t           pid;
    int                 status;
    hlv_socket_t        channel[2];

    hlv_spawn_proc_pt   proc;
    void               *data;
    char               *name;

    unsigned            respawn:1;
    unsigned            just_spawn:1;
    unsigned            detached:1;
    unsigned            exiting:1;
    unsigned            exited:1;
} hlv_process_t;


typedef struct {
    char         *path;
    char         *name;
    char *const  *argv;
    char *const  *envp;
} hlv_exec_ctx_t;


typedef struct {
    int     signo;
    char   *signame;
    char   *name;
    void  (*handler)(int signo, siginfo_t *siginfo, void *ucontext);
} hlv_signal_t;


#define HLV_MAX_PROCESSES         1024

/* respawn kinds; a value of 0 or more names the slot to respawn into */
#define HLV_SPAWN_ONCE            -1
#define HLV_SPAWN_ONCE_NEW        -2
#define HLV_SPAWN_RESPAWN         -3
#define HLV_SPAWN_RESPAWN_NEW     -4
#define HLV_SPAWN_DETACHED        -5


#define hlv_sched_yield()  sched_yield()


hlv_pid_t hlv_spawn_process(hlv_cycle_t *cycle, hlv_spawn_proc_pt proc,
    void *data, char *name, hlv_int_t respawn);
hlv_pid_t hlv_execute(hlv_cycle_t *cycle, hlv_exec_ctx_t *ctx);
hlv_int_t hlv_init_signals(hlv_log_t *log);
void hlv_signal_handler(int signo, siginfo_t *siginfo, void *ucontext);
void hlv_debug_point(void);
hlv_int_t hlv_os_signal_process(hlv_cycle_t *cycle, char *name,
    hlv_pid_t pid);


extern hlv_signal_t   signals[];

extern hlv_uint_t     hlv_process;
extern hlv_pid_t      hlv_pid;
extern hlv_pid_t      hlv_parent;
extern hlv_pid_t      hlv_new_binary;
extern hlv_uint_t     hlv_daemonized;
extern hlv_uint_t     hlv_inherited;

extern int            hlv_argc;
extern char         **hlv_argv;
extern char         **hlv_os_environ;

extern hlv_socket_t   hlv_channel;
extern hlv_int_t      hlv_process_slot;
extern hlv_int_t      hlv_last_process;
extern hlv_process_t  hlv_processes[HLV_MAX_PROCESSES];

HLV_C_END

#endif /* HLV_PROCESS_H_INCLUDED_ */
