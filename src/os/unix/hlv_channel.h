#ifndef HLV_CHANNEL_H_INCLUDED_
#define HLV_CHANNEL_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_channel.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* one message between the master and a child, sent as raw bytes */
typedef struct {
    hlv_uint_t   command;
    hlv_pid_t    pid;
    hlv_int_t    slot;
    hlv_fd_t     fd;
} hlv_channel_t;


#define HLV_CHANNEL_OPEN       1
#define HLV_CHANNEL_CLOSE      2
#define HLV_CHANNEL_QUIT       3
#define HLV_CHANNEL_TERMINATE  4
#define HLV_CHANNEL_REOPEN     5


hlv_int_t hlv_write_channel(hlv_socket_t s, hlv_channel_t *ch, size_t size,
    hlv_log_t *log);
hlv_int_t hlv_read_channel(hlv_socket_t s, hlv_channel_t *ch, size_t size,
    hlv_log_t *log);
hlv_int_t hlv_add_channel_event(hlv_cycle_t *cycle, hlv_fd_t fd,
    hlv_int_t event, hlv_event_handler_pt handler);
void hlv_close_channel(hlv_fd_t *fd, hlv_log_t *log);

HLV_C_END


/* both ends run the same executable, but the layout is fixed all the same */
static_assert(sizeof(hlv_channel_t) == 32);
static_assert(offsetof(hlv_channel_t, command) == 0
              && sizeof(((hlv_channel_t *) 0)->command) == 8);
static_assert(offsetof(hlv_channel_t, pid) == 8
              && sizeof(((hlv_channel_t *) 0)->pid) == 4);
static_assert(offsetof(hlv_channel_t, slot) == 16
              && sizeof(((hlv_channel_t *) 0)->slot) == 8);
static_assert(offsetof(hlv_channel_t, fd) == 24
              && sizeof(((hlv_channel_t *) 0)->fd) == 4);
/* one descriptor as ancillary data: a 20-byte message in 24 bytes */
static_assert(CMSG_LEN(sizeof(int)) == 20 && CMSG_SPACE(sizeof(int)) == 24);

#endif /* HLV_CHANNEL_H_INCLUDED_ */
