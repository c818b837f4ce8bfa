#ifndef HLV_FILE_H_INCLUDED_
#define HLV_FILE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

struct hlv_file_s {
    hlv_fd_t                   fd;
    hlv_str_t                  name;
    hlv_file_info_t            info;

    off_t                      offset;
    off_t                      sys_offset;

    hlv_log_t                 *log;

    unsigned                   valid_info:1;
    unsigned                   directio:1;
};

HLV_C_END

#endif /* HLV_FILE_H_INCLUDED_ */
