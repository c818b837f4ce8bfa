#ifndef HLV_SETPROCTITLE_H_INCLUDED_
#define HLV_SETPROCTITLE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_setproctitle.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/*
 * The title is written over the argument strings, and over the
 * environment strings that follow them once those are moved to the heap.
 */

hlv_int_t hlv_init_setproctitle(hlv_log_t *log);
void hlv_setproctitle(char *title);

extern char  **hlv_os_argv;
extern char   *hlv_os_argv_last;

HLV_C_END

#endif /* HLV_SETPROCTITLE_H_INCLUDED_ */
