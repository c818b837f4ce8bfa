/*
 * Declares the log object, its severity levels and debug masks, and the typed front ends that send
 * a line to it. A lower level is more severe, and a log takes a line whose level does not exceed
 * its log_level. The debug masks start at 0x010, clear of the levels 0 to 8, so both fit in one
 * word. The templates at the end take the format as hlv_fmt_t with the argument types and pass its
 * plain string to the variadic functions declared in the middle.
 */
#ifndef HLV_LOG_H_INCLUDED_
#define HLV_LOG_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_log.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_LOG_STDERR            0
#define HLV_LOG_EMERG             1
#define HLV_LOG_ALERT             2
#define HLV_LOG_CRIT              3
#define HLV_LOG_ERR               4
#define HLV_LOG_WARN              5
#define HLV_LOG_NOTICE            6
#define HLV_LOG_INFO              7
#define HLV_LOG_DEBUG             8

#define HLV_LOG_DEBUG_CORE        0x010
#define HLV_LOG_DEBUG_ALLOC       0x020
#define HLV_LOG_DEBUG_MUTEX       0x040
#define HLV_LOG_DEBUG_EVENT       0x080
#define HLV_LOG_DEBUG_HTTP        0x100
#define HLV_LOG_DEBUG_MAIL        0x200
#define HLV_LOG_DEBUG_STREAM      0x400

#define HLV_LOG_DEBUG_FIRST       HLV_LOG_DEBUG_CORE
#define HLV_LOG_DEBUG_LAST        HLV_LOG_DEBUG_STREAM
#define HLV_LOG_DEBUG_CONNECTION  0x80000000
#define HLV_LOG_DEBUG_ALL         0x7ffffff0

#define HLV_MAX_ERROR_STR         2048

typedef u_char *(*hlv_log_handler_pt)(hlv_log_t *log, u_char *buf, size_t len);
typedef void (*hlv_log_writer_pt)(hlv_log_t *log, hlv_uint_t level,
    u_char *buf, size_t len);

struct hlv_log_s {
    hlv_uint_t            log_level;
    hlv_open_file_t      *file;

    hlv_atomic_uint_t     connection;

    time_t                disk_full_time;

    hlv_log_handler_pt    handler;
    void                 *data;

    hlv_log_writer_pt     writer;
    void                 *wdata;

    /*
     * what the owner is doing, for the handler: " while %s"
     */

    char                 *action;

    hlv_log_t            *next;
};

/* Called directly, these three take a bare string that is not tied to the argument types; the
   templates below are the typed way in. */
void hlv_log_error_core_unchecked(hlv_uint_t level, hlv_log_t *log,
    hlv_err_t err, const char *fmt, ...);
void hlv_log_stderr_unchecked(hlv_err_t err, const char *fmt, ...);
void hlv_log_abort_unchecked(hlv_err_t err, const char *fmt, ...);

hlv_log_t *hlv_log_init(u_char *prefix, u_char *error_log);
void hlv_log_insert(hlv_log_t *log, hlv_log_t *new_log);
u_char *hlv_log_errno(u_char *buf, u_char *last, hlv_err_t err);
hlv_log_t *hlv_log_get_file_log(hlv_log_t *head);
hlv_int_t hlv_log_open_default(hlv_cycle_t *cycle);
hlv_int_t hlv_log_redirect_stderr(hlv_cycle_t *cycle);
char *hlv_log_set_log(hlv_conf_t *cf, hlv_log_t **head);

extern hlv_uint_t      hlv_use_stderr;
extern hlv_log_t       hlv_log;
extern hlv_open_file_t hlv_log_file;

/* Templates cannot have C linkage, so the ones below must stay after this point. */
HLV_C_END


template <typename... Args>
static inline void
hlv_log_error_core(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    hlv_fmt_t<Args...> fmt, Args... args)
{
    /* No level test here: the caller has already decided that the line is wanted. */
    hlv_log_error_core_unchecked(level, log, err, fmt.fmt, args...);
}

/* formats nothing for a line no target takes */
template <typename... Args>
static inline void
hlv_log_error(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    hlv_fmt_t<Args...> fmt, Args... args)
{
    /* With log_level 4, levels 1 to 4 pass and 5 is dropped. Only the log passed in is tested, not
       those linked through next, and it must not be null. Since this is a function, the arguments
       are evaluated even for a dropped line. */
    if (log->log_level >= level) {
        hlv_log_error_core_unchecked(level, log, err, fmt.fmt, args...);
    }
}

template <typename... Args>
static inline void
hlv_log_stderr(hlv_err_t err, hlv_fmt_t<Args...> fmt, Args... args)
{
    hlv_log_stderr_unchecked(err, fmt.fmt, args...);
}

/* formats at most 1023 bytes and logs them at alert on the current cycle */
template <typename... Args>
static inline void
hlv_log_abort(hlv_err_t err, hlv_fmt_t<Args...> fmt, Args... args)
{
    hlv_log_abort_unchecked(err, fmt.fmt, args...);
}

#endif /* HLV_LOG_H_INCLUDED_ */
