#ifndef HLV_CONF_FILE_H_INCLUDED_
#define HLV_CONF_FILE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_conf_file.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/*
 *        AAAA  number of arguments
 *      FF      command flags
 *    TT        command type, i.e. HTTP "location" or "server" command
 */

#define HLV_CONF_NOARGS      0x00000001
#define HLV_CONF_TAKE1       0x00000002
#define HLV_CONF_TAKE2       0x00000004
#define HLV_CONF_TAKE3       0x00000008
#define HLV_CONF_TAKE4       0x00000010
#define HLV_CONF_TAKE5       0x00000020
#define HLV_CONF_TAKE6       0x00000040
#define HLV_CONF_TAKE7       0x00000080

#define HLV_CONF_MAX_ARGS    8

#define HLV_CONF_TAKE12      (HLV_CONF_TAKE1|HLV_CONF_TAKE2)
#define HLV_CONF_TAKE13      (HLV_CONF_TAKE1|HLV_CONF_TAKE3)

#define HLV_CONF_TAKE23      (HLV_CONF_TAKE2|HLV_CONF_TAKE3)

#define HLV_CONF_TAKE123     (HLV_CONF_TAKE1|HLV_CONF_TAKE2|HLV_CONF_TAKE3)
#define HLV_CONF_TAKE1234    (HLV_CONF_TAKE1|HLV_CONF_TAKE2|HLV_CONF_TAKE3   \
                              |HLV_CONF_TAKE4)

#define HLV_CONF_ARGS_NUMBER 0x000000ff
#define HLV_CONF_BLOCK       0x00000100
#define HLV_CONF_FLAG        0x00000200
#define HLV_CONF_ANY         0x00000400
#define HLV_CONF_1MORE       0x00000800
#define HLV_CONF_2MORE       0x00001000

#define HLV_DIRECT_CONF      0x00010000

#define HLV_MAIN_CONF        0x01000000
#define HLV_ANY_CONF         0xFF000000


#define HLV_CONF_UNSET       -1
#define HLV_CONF_UNSET_UINT  (hlv_uint_t) -1
#define HLV_CONF_UNSET_SIZE  (size_t) -1
#define HLV_CONF_UNSET_MSEC  (hlv_msec_t) -1


#define HLV_CONF_OK          nullptr
#define HLV_CONF_ERROR       (char *) -1

#define HLV_CONF_BLOCK_START 1
#define HLV_CONF_BLOCK_DONE  2
#define HLV_CONF_FILE_DONE   3

#define HLV_CORE_MODULE      0x45524F43  /* "CORE" */
#define HLV_CONF_MODULE      0x464E4F43  /* "CONF" */


#define HLV_MAX_CONF_ERRSTR  1024

/* the read buffer of a configuration file: a word must fit in it */
#define HLV_CONF_BUFFER      4096


typedef char *(*hlv_conf_handler_pt)(hlv_conf_t *cf,
    hlv_command_t *dummy, void *conf);


/*
 * A directive row names only what it sets:
 *
 *     { .name = hlv_string("foo"),
 *       .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_FLAG,
 *       .set = hlv_conf_set_flag_slot,
 *       .offset = offsetof(hlv_foo_conf_t, foo) },
 */
struct hlv_command_s {
    hlv_str_t             name;
    /* where it may stand (HLV_MAIN_CONF, ...) and its arguments
     * (HLV_CONF_TAKE1, HLV_CONF_FLAG, ...), checked before set is called */
    hlv_uint_t            type = 0;
    /* the parser, once per occurrence, with cf->args holding the words;
     * HLV_CONF_OK, HLV_CONF_ERROR (it has logged) or a text that the parser
     * reports as "\"name\" directive <text>" */
    char               *(*set)(hlv_conf_t *cf, hlv_command_t *cmd,
                               void *conf) = nullptr;
    /* without HLV_DIRECT_CONF and HLV_MAIN_CONF: where in the block's
     * context the per-module array holding set's conf is (main, server or
     * location level) */
    hlv_uint_t            conf = 0;
    /* the field of conf that a slot setter writes */
    hlv_uint_t            offset = 0;
    /* what the handler also reads: a post object whose post_handler a slot
     * setter calls with the new field, or the enum or bitmask table */
    void                 *post = nullptr;
};

#define hlv_null_command  { hlv_null_string }


struct hlv_open_file_s {
    hlv_fd_t              fd;
    hlv_str_t             name;

    void                (*flush)(hlv_open_file_t *file, hlv_log_t *log);
    void                 *data;
};


typedef struct hlv_conf_file_s {
    hlv_file_t            file;
    hlv_buf_t            *buffer;
    hlv_buf_t            *dump;
    hlv_uint_t            line;
    /* the file that includes this one, NULL for the main file */
    struct hlv_conf_file_s  *parent;
} hlv_conf_file_t;


typedef struct {
    hlv_str_t             name;
    hlv_buf_t            *buffer;
} hlv_conf_dump_t;


/* where a directive stood, kept for a message written after parsing:
 * file is NULL for -g and for what no file named */
typedef struct {
    u_char               *file;
    hlv_uint_t            line;
} hlv_conf_line_t;


struct hlv_conf_s {
    char                 *name;
    hlv_array_t          *args;

    hlv_cycle_t          *cycle;
    hlv_pool_t           *pool;
    hlv_pool_t           *temp_pool;
    hlv_conf_file_t      *conf_file;
    hlv_log_t            *log;

    void                 *ctx;
    hlv_uint_t            module_type;
    hlv_uint_t            cmd_type;

    hlv_conf_handler_pt   handler;
    void                 *handler_conf;
};


typedef char *(*hlv_conf_post_handler_pt) (hlv_conf_t *cf,
    void *data, void *conf);

typedef struct {
    hlv_conf_post_handler_pt  post_handler;
} hlv_conf_post_t;


typedef struct {
    hlv_conf_post_handler_pt  post_handler;
    const char               *old_name;
    const char               *new_name;
} hlv_conf_deprecated_t;


typedef struct {
    hlv_conf_post_handler_pt  post_handler;
    hlv_int_t                 low;
    hlv_int_t                 high;
} hlv_conf_num_bounds_t;


typedef struct {
    hlv_str_t                 name;
    hlv_uint_t                value;
} hlv_conf_enum_t;


typedef struct {
    hlv_str_t                 name;
    hlv_uint_t                mask;
} hlv_conf_bitmask_t;


/* a parameter a directive takes as "name=value" */
typedef struct {
    hlv_str_t                 name;     /* without the "=" */
    hlv_int_t                 id;       /* what the caller tells them by */
} hlv_conf_param_name_t;


/*
 * The id of the entry of params (ended by an empty name) that arg spells
 * as "name=value", with value set to the text after the "=" (which may be
 * empty); HLV_DECLINED when arg spells none of them.
 */
hlv_int_t hlv_conf_match_param(const hlv_str_t *arg,
    const hlv_conf_param_name_t *params, hlv_str_t *value);

char *hlv_conf_deprecated(hlv_conf_t *cf, void *post, void *data);
char *hlv_conf_check_num_bounds(hlv_conf_t *cf, void *post, void *data);


#define hlv_get_conf(conf_ctx, module)  conf_ctx[module.index]


char *hlv_conf_param(hlv_conf_t *cf);
char *hlv_conf_parse(hlv_conf_t *cf, hlv_str_t *filename);
char *hlv_conf_include(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);


hlv_int_t hlv_conf_full_name(hlv_cycle_t *cycle, hlv_str_t *name,
    hlv_uint_t conf_prefix);
hlv_open_file_t *hlv_conf_open_file(hlv_cycle_t *cycle, hlv_str_t *name);
void hlv_conf_flush_files(hlv_cycle_t *cycle);

void hlv_conf_log_error_unchecked(hlv_uint_t level, hlv_conf_t *cf,
    hlv_err_t err, const char *fmt, ...);


char *hlv_conf_set_flag_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_str_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_str_array_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_conf_set_keyval_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_num_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_size_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_off_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_msec_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_sec_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_bufs_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_enum_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_set_bitmask_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


HLV_C_END


/* the field of a module's configuration that a directive row's offset names */
template <typename T>
static inline T *
hlv_conf_field(void *conf, hlv_command_t *cmd)
{
    return reinterpret_cast<T *>(static_cast<char *>(conf) + cmd->offset);
}


/* the directive being read, for a message that comes after parsing */
static inline hlv_conf_line_t
hlv_conf_line_here(hlv_conf_t *cf)
{
    if (cf->conf_file == NULL || cf->conf_file->file.fd == HLV_INVALID_FILE) {
        return { nullptr, 0 };
    }

    return { cf->conf_file->file.name.data, cf->conf_file->line };
}


/* the parser's messages, checked against their arguments at compile time */
template <typename... Args>
static inline void
hlv_conf_log_error(hlv_uint_t level, hlv_conf_t *cf, hlv_err_t err,
    hlv_fmt_t<Args...> fmt, Args... args)
{
    hlv_conf_log_error_unchecked(level, cf, err, fmt.fmt, args...);
}


/*
 * The "unset" pointer: all ones, convertible to and comparable with a
 * pointer of any type, so configuration structures need no casts.
 */
struct hlv_conf_unset_ptr_t {
    template <typename T>
    operator T *() const
    {
        return reinterpret_cast<T *>(static_cast<uintptr_t>(-1));
    }
};

template <typename T>
static inline bool
operator==(T *p, hlv_conf_unset_ptr_t)
{
    return p == reinterpret_cast<T *>(static_cast<uintptr_t>(-1));
}

#define HLV_CONF_UNSET_PTR   hlv_conf_unset_ptr_t{}


/*
 * Merging a level's value with its parent's or a built-in default: a
 * value still unset (all ones in its own width) takes the parent's, and
 * one unset at both levels takes the default.
 */

template <typename T>
static inline bool
hlv_conf_is_unset(T value)
{
    return value == static_cast<T>(-1);
}

template <typename T>
static inline void
hlv_conf_init_value(T &conf, std::type_identity_t<T> def)
{
    if (hlv_conf_is_unset(conf)) {
        conf = def;
    }
}

template <typename T>
static inline void
hlv_conf_init_ptr_value(T *&conf, std::type_identity_t<T *> def)
{
    if (conf == HLV_CONF_UNSET_PTR) {
        conf = def;
    }
}

template <typename T>
static inline void
hlv_conf_merge_value(T &conf, std::type_identity_t<T> prev,
    std::type_identity_t<T> def)
{
    if (hlv_conf_is_unset(conf)) {
        conf = hlv_conf_is_unset(prev) ? def : prev;
    }
}

template <typename T>
static inline void
hlv_conf_merge_ptr_value(T *&conf, std::type_identity_t<T *> prev,
    std::type_identity_t<T *> def)
{
    if (conf == HLV_CONF_UNSET_PTR) {
        conf = (prev == HLV_CONF_UNSET_PTR) ? def : prev;
    }
}

/* the widths differ, the rule is the same */
#define hlv_conf_init_uint_value   hlv_conf_init_value
#define hlv_conf_init_size_value   hlv_conf_init_value
#define hlv_conf_init_msec_value   hlv_conf_init_value
#define hlv_conf_merge_uint_value  hlv_conf_merge_value
#define hlv_conf_merge_msec_value  hlv_conf_merge_value
#define hlv_conf_merge_sec_value   hlv_conf_merge_value
#define hlv_conf_merge_size_value  hlv_conf_merge_value
#define hlv_conf_merge_off_value   hlv_conf_merge_value

template <size_t N>
static inline void
hlv_conf_merge_str_value(hlv_str_t &conf, const hlv_str_t &prev,
    const char (&def)[N])
{
    if (conf.data == NULL) {
        if (prev.data) {
            conf = prev;

        } else {
            conf.len = N - 1;
            conf.data = (u_char *) def;
        }
    }
}

static inline void
hlv_conf_merge_bufs_value(hlv_bufs_t &conf, const hlv_bufs_t &prev,
    hlv_int_t num, size_t size)
{
    if (conf.num == 0) {
        if (prev.num) {
            conf = prev;

        } else {
            conf.num = num;
            conf.size = size;
        }
    }
}

/* a bitmask is unset while no bit is set */
static inline void
hlv_conf_merge_bitmask_value(hlv_uint_t &conf, hlv_uint_t prev,
    hlv_uint_t def)
{
    if (conf == 0) {
        conf = (prev == 0) ? def : prev;
    }
}

#endif /* HLV_CONF_FILE_H_INCLUDED_ */
