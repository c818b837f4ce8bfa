#ifndef HLV_CONF_FILE_H_INCLUDED_
#define HLV_CONF_FILE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

struct hlv_open_file_s {
    hlv_fd_t              fd;
    hlv_str_t             name;

    void                (*flush)(hlv_open_file_t *file, hlv_log_t *log);
    void                 *data;
};

HLV_C_END

#endif /* HLV_CONF_FILE_H_INCLUDED_ */
