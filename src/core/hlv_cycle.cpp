#include <hlv_config.h>
#include <hlv_core.h>


volatile hlv_cycle_t  *hlv_cycle;

hlv_uint_t             hlv_test_config;
hlv_uint_t             hlv_dump_config;
hlv_uint_t             hlv_quiet_mode;
