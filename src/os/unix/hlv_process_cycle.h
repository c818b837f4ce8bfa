#ifndef HLV_PROCESS_CYCLE_H_INCLUDED_
#define HLV_PROCESS_CYCLE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_process_cycle.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    hlv_event_handler_pt       handler;
    char                      *name;
    hlv_msec_t                 delay;
} hlv_cache_manager_ctx_t;


void hlv_master_process_cycle(hlv_cycle_t *cycle);
void hlv_single_process_cycle(hlv_cycle_t *cycle);


extern hlv_uint_t              hlv_worker;
extern hlv_uint_t              hlv_exiting;
extern hlv_uint_t              hlv_noaccepting;
extern hlv_uint_t              hlv_restart;

extern sig_atomic_t            hlv_reap;
extern sig_atomic_t            hlv_sigio;
extern sig_atomic_t            hlv_sigalrm;
extern sig_atomic_t            hlv_quit;
extern sig_atomic_t            hlv_debug_quit;
extern sig_atomic_t            hlv_terminate;
extern sig_atomic_t            hlv_noaccept;
extern sig_atomic_t            hlv_reconfigure;
extern sig_atomic_t            hlv_reopen;
extern sig_atomic_t            hlv_change_binary;

HLV_C_END

#endif /* HLV_PROCESS_CYCLE_H_INCLUDED_ */
