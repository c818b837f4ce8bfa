#ifndef HLV_PROCESS_H_INCLUDED_
#define HLV_PROCESS_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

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

extern hlv_uint_t   hlv_process;
extern hlv_pid_t    hlv_pid;
extern hlv_pid_t    hlv_parent;

HLV_C_END

#endif /* HLV_PROCESS_H_INCLUDED_ */
