#include <hlv_config.h>
#include <hlv_core.h>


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
