#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


hlv_os_io_t  hlv_linux_io = {
    hlv_unix_recv,
    hlv_readv_chain,
    hlv_udp_unix_recv,
    hlv_unix_send,
    hlv_udp_unix_send,
    hlv_udp_unix_sendmsg_chain,
    hlv_linux_sendfile_chain,
    HLV_IO_SENDFILE
};


/* the generic set until the platform start-up installs hlv_linux_io */

hlv_os_io_t  hlv_os_io = {
    hlv_unix_recv,
    hlv_readv_chain,
    hlv_udp_unix_recv,
    hlv_unix_send,
    hlv_udp_unix_send,
    hlv_udp_unix_sendmsg_chain,
    hlv_writev_chain,
    0
};


hlv_os_io_t  hlv_io;
