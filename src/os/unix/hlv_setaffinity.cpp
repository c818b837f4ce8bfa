#include <hlv_config.h>
#include <hlv_core.h>


void
hlv_setaffinity(hlv_cpuset_t *cpu_affinity, hlv_log_t *log)
{
    hlv_uint_t  i;

    for (i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, cpu_affinity)) {
            hlv_log_error(HLV_LOG_NOTICE, log, 0,
                          "sched_setaffinity(): using cpu #%ui", i);
        }
    }

    if (sched_setaffinity(0, sizeof(hlv_cpuset_t), cpu_affinity) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                      "sched_setaffinity() failed");
    }
}
