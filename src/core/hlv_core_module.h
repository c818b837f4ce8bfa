#ifndef HLV_CORE_MODULE_H_INCLUDED_
#define HLV_CORE_MODULE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_core_module.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

char **hlv_set_environment(hlv_cycle_t *cycle, hlv_uint_t *last);
hlv_pid_t hlv_exec_new_binary(hlv_cycle_t *cycle, char *const *argv);
hlv_cpuset_t *hlv_get_cpu_affinity(hlv_uint_t n);

HLV_C_END

#endif /* HLV_CORE_MODULE_H_INCLUDED_ */
