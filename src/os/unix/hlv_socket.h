#ifndef HLV_SOCKET_H_INCLUDED_
#define HLV_SOCKET_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_socket.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_WRITE_SHUTDOWN  SHUT_WR

typedef int  hlv_socket_t;

#define hlv_socket          socket
#define hlv_socket_n        "socket()"

int hlv_nonblocking(hlv_socket_t s);
int hlv_blocking(hlv_socket_t s);

#define hlv_nonblocking_n   "ioctl(FIONBIO)"
#define hlv_blocking_n      "ioctl(!FIONBIO)"

int hlv_tcp_nopush(hlv_socket_t s);
int hlv_tcp_push(hlv_socket_t s);

/* Linux does not let TCP_NODELAY through while TCP_CORK is on */
#define hlv_tcp_nodelay_and_tcp_nopush  0

#define hlv_tcp_nopush_n    "setsockopt(TCP_CORK)"
#define hlv_tcp_push_n      "setsockopt(!TCP_CORK)"

#define hlv_shutdown_socket    shutdown
#define hlv_shutdown_socket_n  "shutdown()"

#define hlv_close_socket    close
#define hlv_close_socket_n  "close() socket"

HLV_C_END

#endif /* HLV_SOCKET_H_INCLUDED_ */
