#ifndef HLV_OS_IO_H_INCLUDED_
#define HLV_OS_IO_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_os_io.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef ssize_t (*hlv_recv_pt)(hlv_connection_t *c, u_char *buf, size_t size);
typedef ssize_t (*hlv_recv_chain_pt)(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);
typedef ssize_t (*hlv_send_pt)(hlv_connection_t *c, u_char *buf, size_t size);
typedef hlv_chain_t *(*hlv_send_chain_pt)(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);

typedef struct {
    hlv_recv_pt        recv;
    hlv_recv_chain_pt  recv_chain;
    hlv_recv_pt        udp_recv;
    hlv_send_pt        send;
    hlv_send_pt        udp_send;
    hlv_send_chain_pt  udp_send_chain;
    hlv_send_chain_pt  send_chain;
    hlv_uint_t         flags;
} hlv_os_io_t;

#define HLV_IO_SENDFILE  1

/* readers and file writers gather this many pieces into one system call */
#define HLV_IOVS_PREALLOCATE  64

/*
 * the connection's chain senders gather as many as one call takes: a
 * chain of many small frames or responses leaves in one writev()
 */
#define HLV_IOVS_SEND         IOV_MAX

typedef struct {
    struct iovec  *iovs;
    hlv_uint_t     count;
    size_t         size;
    hlv_uint_t     nalloc;
} hlv_iovec_t;

ssize_t hlv_unix_recv(hlv_connection_t *c, u_char *buf, size_t size);
ssize_t hlv_recv_result(hlv_connection_t *c, ssize_t n, size_t size,
    const char *failed);
ssize_t hlv_readv_chain(hlv_connection_t *c, hlv_chain_t *entry, off_t limit);
ssize_t hlv_udp_unix_recv(hlv_connection_t *c, u_char *buf, size_t size);
ssize_t hlv_unix_send(hlv_connection_t *c, u_char *buf, size_t size);
hlv_chain_t *hlv_writev_chain(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);
ssize_t hlv_udp_unix_send(hlv_connection_t *c, u_char *buf, size_t size);
hlv_chain_t *hlv_udp_unix_sendmsg_chain(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);
hlv_chain_t *hlv_linux_sendfile_chain(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);

hlv_chain_t *hlv_output_chain_to_iovec(hlv_iovec_t *vec, hlv_chain_t *in,
    size_t limit, hlv_log_t *log);
ssize_t hlv_writev(hlv_connection_t *c, hlv_iovec_t *vec);

ssize_t hlv_sendmsg(hlv_connection_t *c, struct msghdr *msg, int flags);
size_t hlv_set_srcaddr_cmsg(struct cmsghdr *cmsg,
    struct sockaddr *local_sockaddr);
hlv_int_t hlv_get_srcaddr_cmsg(struct cmsghdr *cmsg,
    struct sockaddr *local_sockaddr);

/* the Linux set, the set of the platform, and the copy connections use */
extern hlv_os_io_t  hlv_linux_io;
extern hlv_os_io_t  hlv_os_io;
extern hlv_os_io_t  hlv_io;

#define hlv_recv             hlv_io.recv
#define hlv_recv_chain       hlv_io.recv_chain
#define hlv_udp_recv         hlv_io.udp_recv
#define hlv_send             hlv_io.send
#define hlv_send_chain       hlv_io.send_chain
#define hlv_udp_send         hlv_io.udp_send
#define hlv_udp_send_chain   hlv_io.udp_send_chain

HLV_C_END

#endif /* HLV_OS_IO_H_INCLUDED_ */
