#ifndef HLV_CYCLE_H_INCLUDED_
#define HLV_CYCLE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

struct hlv_cycle_s {
    void                  ****conf_ctx;
    hlv_pool_t               *pool;

    hlv_log_t                *log;
    hlv_log_t                 new_log;

    hlv_uint_t                log_use_stderr;  /* unsigned  log_use_stderr:1; */

    hlv_module_t            **modules;
    hlv_uint_t                modules_n;
    hlv_uint_t                modules_used;    /* unsigned  modules_used:1; */

    hlv_array_t               paths;

    hlv_array_t               config_dump;
    hlv_rbtree_t              config_dump_rbtree;
    hlv_rbtree_node_t         config_dump_sentinel;

    hlv_list_t                open_files;

    hlv_cycle_t              *old_cycle;

    hlv_str_t                 conf_file;
    hlv_str_t                 conf_param;
    hlv_str_t                 conf_prefix;
    hlv_str_t                 prefix;
    hlv_str_t                 error_log;
    hlv_str_t                 hostname;
};


extern volatile hlv_cycle_t  *hlv_cycle;

extern hlv_uint_t             hlv_test_config;
extern hlv_uint_t             hlv_dump_config;
extern hlv_uint_t             hlv_quiet_mode;

HLV_C_END

#endif /* HLV_CYCLE_H_INCLUDED_ */
