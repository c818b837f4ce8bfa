#ifndef HLV_SETAFFINITY_H_INCLUDED_
#define HLV_SETAFFINITY_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_setaffinity.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_HAVE_CPU_AFFINITY  1

/* the system's set of 1024 CPUs, bit i for CPU i */
typedef cpu_set_t  hlv_cpuset_t;

void hlv_setaffinity(hlv_cpuset_t *cpu_affinity, hlv_log_t *log);

HLV_C_END

static_assert(sizeof(hlv_cpuset_t) == 128, "a CPU set holds 1024 CPUs");

#endif /* HLV_SETAFFINITY_H_INCLUDED_ */
