#include <hlv_config.h>
#include <hlv_core.h>


hlv_pid_t   hlv_pid;
hlv_pid_t   hlv_parent;
hlv_uint_t  hlv_process;
