#ifndef HLV_CORE_H_INCLUDED_
#define HLV_CORE_H_INCLUDED_

#include <hlv_config.h>

typedef struct hlv_module_s          hlv_module_t;
typedef struct hlv_conf_s            hlv_conf_t;
typedef struct hlv_cycle_s           hlv_cycle_t;
typedef struct hlv_pool_s            hlv_pool_t;
typedef struct hlv_chain_s           hlv_chain_t;
typedef struct hlv_log_s             hlv_log_t;
typedef struct hlv_open_file_s       hlv_open_file_t;
typedef struct hlv_command_s         hlv_command_t;
typedef struct hlv_file_s            hlv_file_t;
typedef struct hlv_event_s           hlv_event_t;
typedef struct hlv_event_aio_s       hlv_event_aio_t;
typedef struct hlv_connection_s      hlv_connection_t;
typedef struct hlv_thread_task_s     hlv_thread_task_t;
typedef struct hlv_ssl_s             hlv_ssl_t;
typedef struct hlv_proxy_protocol_s  hlv_proxy_protocol_t;
typedef struct hlv_ssl_connection_s  hlv_ssl_connection_t;
typedef struct hlv_udp_connection_s  hlv_udp_connection_t;

typedef void (*hlv_event_handler_pt)(hlv_event_t *ev);
typedef void (*hlv_connection_handler_pt)(hlv_connection_t *c);

#define  HLV_OK          0
#define  HLV_ERROR      -1
#define  HLV_AGAIN      -2
#define  HLV_BUSY       -3
#define  HLV_DONE       -4
#define  HLV_DECLINED   -5
#define  HLV_ABORT      -6

/*
 * Every declaration a separately built module may reach has C linkage;
 * templates and C++-only helpers stay outside these blocks.
 */
#define HLV_C_BEGIN  extern "C" {
#define HLV_C_END    }

#include <hlv_errno.h>
#include <hlv_atomic.h>
#include <hlv_rbtree.h>
#include <hlv_time.h>
#include <hlv_socket.h>
#include <hlv_string.h>
#include <hlv_encode.h>
#include <hlv_files.h>
#include <hlv_shmem.h>
#include <hlv_process.h>
#include <hlv_channel.h>
#include <hlv_setaffinity.h>
#include <hlv_setproctitle.h>
#include <hlv_user.h>
#include <hlv_dlopen.h>
#include <hlv_parse.h>
#include <hlv_parse_time.h>
#include <hlv_log.h>
#include <hlv_alloc.h>
#include <hlv_palloc.h>
#include <hlv_buf.h>
#include <hlv_queue.h>
#include <hlv_array.h>
#include <hlv_list.h>
#include <hlv_hash.h>
#include <hlv_file.h>
#include <hlv_crc32.h>
#include <hlv_murmurhash.h>
#include <hlv_md5.h>
#include <hlv_sha1.h>
#include <hlv_regex.h>
#include <hlv_radix_tree.h>
#include <hlv_times.h>
#include <hlv_shmtx.h>
#include <hlv_slab.h>
#include <hlv_inet.h>
#include <hlv_cycle.h>
#include <hlv_core_module.h>
#include <hlv_process_cycle.h>
#include <hlv_conf_file.h>
#include <hlv_module.h>
#include <hlv_open_file_cache.h>
#include <hlv_os.h>
#include <hlv_os_io.h>
#include <hlv_connection.h>
#include <hlv_proxy_protocol.h>
#include <hlv_crypt.h>
#include <hlv_syslog.h>

#define LF     (u_char) '\n'
#define CR     (u_char) '\r'
#define CRLF   "\r\n"

#define hlv_abs(value)       (((value) >= 0) ? (value) : - (value))

/*
 * Both arguments are evaluated once and compared in their common type, the
 * type of the result, as the built-in operators would convert them.
 */

template <typename A, typename B>
static inline constexpr std::common_type_t<A, B>
hlv_max(A val1, B val2)
{
    std::common_type_t<A, B>  a = val1, b = val2;

    return (a < b) ? b : a;
}


template <typename A, typename B>
static inline constexpr std::common_type_t<A, B>
hlv_min(A val1, B val2)
{
    std::common_type_t<A, B>  a = val1, b = val2;

    return (a > b) ? b : a;
}

#define HLV_DISABLE_SYMLINKS_OFF        0
#define HLV_DISABLE_SYMLINKS_ON         1
#define HLV_DISABLE_SYMLINKS_NOTOWNER   2

#endif /* HLV_CORE_H_INCLUDED_ */
