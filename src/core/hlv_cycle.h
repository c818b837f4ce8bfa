/*
 * Describes the state a running server hangs together by: one cycle record groups the memory pool,
 * logs, module list, connection and event tables, listening sockets, open files and shared memory
 * zones. Nearly all functions here take a cycle or a configuration record as their way into that
 * state. hlv_init_cycle() and hlv_create_cycle() take an old cycle and return a cycle, and the
 * old_cycle field lets a cycle refer to another one. The global hlv_cycle gives code without a
 * cycle argument a way to reach one.
 */
#ifndef HLV_CYCLE_H_INCLUDED_
#define HLV_CYCLE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_cycle.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_CYCLE_POOL_SIZE     HLV_DEFAULT_POOL_SIZE
#define HLV_MAXHOSTNAMELEN      256

#define HLV_DEBUG_POINTS_STOP   1
#define HLV_DEBUG_POINTS_ABORT  2


typedef struct hlv_shm_zone_s  hlv_shm_zone_t;

typedef hlv_int_t (*hlv_shm_zone_init_pt) (hlv_shm_zone_t *zone, void *data);

/* The init callback receives the zone itself as its first argument, so it can reach shm, tag and
   data through it. Its second argument is a separate untyped pointer, not to be confused with the
   data field. */
struct hlv_shm_zone_s {
    void                     *data;
    hlv_shm_t                 shm;
    hlv_shm_zone_init_pt      init;
    void                     *tag;
    void                     *sync;
    hlv_uint_t                noreuse;  /* unsigned  noreuse:1; */
};


struct hlv_cycle_s {
    /* A null value here is the whole test made by hlv_is_init_cycle(), so setting or clearing this
       pointer also changes how the cycle is classified. */
    void                  ****conf_ctx;
    hlv_pool_t               *pool;

    hlv_log_t                *log;
    /* Held by value, unlike log above: a pointer to new_log is good only as long as the cycle's
       own storage. */
    hlv_log_t                 new_log;

    hlv_uint_t                log_use_stderr;  /* unsigned  log_use_stderr:1; */

    hlv_connection_t        **files;
    hlv_uint_t                files_n;
    hlv_connection_t         *free_connections;
    hlv_uint_t                free_connection_n;

    hlv_module_t            **modules;
    hlv_uint_t                modules_n;
    hlv_uint_t                modules_used;    /* unsigned  modules_used:1; */

    hlv_queue_t               reusable_connections_queue;
    hlv_uint_t                reusable_connections_n;
    time_t                    connections_reuse_time;

    hlv_array_t               listening;
    hlv_array_t               paths;

    hlv_array_t               config_dump;
    hlv_rbtree_t              config_dump_rbtree;
    /* Stored inside the cycle, so the sentinel needs no allocation of its own and lives exactly as
       long as the tree head beside it. */
    hlv_rbtree_node_t         config_dump_sentinel;

    hlv_list_t                open_files;
    hlv_list_t                shared_memory;

    hlv_uint_t                connection_n;

    /* The cycle has no separate lengths for the two event arrays; connection_n is the only size
       field near these three pointers. */
    hlv_connection_t         *connections;
    hlv_event_t              *read_events;
    hlv_event_t              *write_events;

    hlv_cycle_t              *old_cycle;

    hlv_str_t                 conf_file;
    hlv_str_t                 conf_param;
    hlv_str_t                 conf_prefix;
    hlv_str_t                 prefix;
    hlv_str_t                 error_log;
    hlv_str_t                 lock_file;
    hlv_str_t                 hostname;
};


typedef struct {
    hlv_flag_t                daemon;
    hlv_flag_t                master;

    hlv_msec_t                timer_resolution;
    hlv_msec_t                shutdown_timeout;

    hlv_int_t                 worker_processes;
    hlv_int_t                 debug_points;

    hlv_int_t                 rlimit_nofile;
    off_t                     rlimit_core;

    int                       priority;

    hlv_uint_t                cpu_affinity_auto;
    hlv_uint_t                cpu_affinity_n;
    hlv_cpuset_t             *cpu_affinity;

    char                     *username;
    hlv_uid_t                 user;
    hlv_gid_t                 group;

    hlv_str_t                 working_directory;
    hlv_str_t                 lock_file;

    hlv_str_t                 pid;
    hlv_str_t                 oldpid;

    hlv_array_t               env;
    char                    **environment;

    hlv_uint_t                transparent;  /* unsigned  transparent:1; */
} hlv_core_conf_t;


/* Looks at conf_ctx alone: a cycle that already has a pool and a log still counts as an init cycle
   while conf_ctx is null. */
#define hlv_is_init_cycle(cycle)  (cycle->conf_ctx == NULL)


hlv_cycle_t *hlv_init_cycle(hlv_cycle_t *old_cycle);
hlv_cycle_t *hlv_create_cycle(hlv_cycle_t *old_cycle);
void hlv_destroy_cycle_pools(hlv_conf_t *conf);
hlv_int_t hlv_create_pidfile(hlv_str_t *name, hlv_log_t *log);
void hlv_delete_pidfile(hlv_cycle_t *cycle);
hlv_int_t hlv_signal_process(hlv_cycle_t *cycle, char *sig);
void hlv_reopen_files(hlv_cycle_t *cycle, hlv_uid_t user);
hlv_shm_zone_t *hlv_shared_memory_add(hlv_conf_t *cf, hlv_str_t *name,
    size_t size, void *tag);
/* the smallest zone that can hold one block of each of these sizes */
size_t hlv_shm_zone_min_size(const size_t *sizes, hlv_uint_t n);
void hlv_set_shutdown_timer(hlv_cycle_t *cycle);


/* The volatile applies to the cycle pointed to, not to the pointer itself, so passing this to a
   function that takes a plain hlv_cycle_t * needs a cast. */
extern volatile hlv_cycle_t  *hlv_cycle;
extern hlv_array_t            hlv_old_cycles;
extern hlv_uint_t             hlv_test_config;
extern hlv_uint_t             hlv_dump_config;
extern hlv_uint_t             hlv_quiet_mode;

HLV_C_END

#endif /* HLV_CYCLE_H_INCLUDED_ */
