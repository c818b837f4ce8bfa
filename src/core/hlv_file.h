/*
 * Declares the records that the temporary file, rename, copy, tree walk and path functions work
 * on. An hlv_path_t describes one directory with its hashed levels, and users of the same
 * directory share it; an hlv_temp_file_t ties a file to such a path and to a pool. The rename and
 * copy records are filled in by the caller, with -1 or 0 for values to be left alone or taken from
 * the source. One hlv_tree_ctx_t serves a whole walk: hlv_walk_tree stores an entry's metadata in
 * it before calling a handler.
 */
#ifndef HLV_FILE_H_INCLUDED_
#define HLV_FILE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_file.h>"
#include <the build stops at the error above>
#endif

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


/* Also the size of the level arrays; a path with fewer levels has 0 after its last one. */
#define HLV_MAX_PATH_LEVEL  3


typedef hlv_msec_t (*hlv_path_manager_pt)(void *data);
typedef hlv_msec_t (*hlv_path_purger_pt)(void *data);
typedef void (*hlv_path_loader_pt)(void *data);
/* the master reaped the loader process pid */
typedef void (*hlv_path_reaped_pt)(void *data, hlv_pid_t pid);


typedef struct {
    hlv_str_t                  name;
    /* The level widths plus one slash for each: levels 1 and 2 give 5. */
    size_t                     len;
    size_t                     level[HLV_MAX_PATH_LEVEL];

    hlv_path_manager_pt        manager;
    hlv_path_purger_pt         purger;
    hlv_path_loader_pt         loader;
    hlv_path_reaped_pt         loader_reaped;
    /* Paths of the same name must agree in this pointer, or hlv_add_path refuses the second. */
    void                      *data;

    u_char                    *conf_file;
    hlv_uint_t                 line;
} hlv_path_t;


typedef struct {
    hlv_str_t                  name;
    size_t                     level[HLV_MAX_PATH_LEVEL];
} hlv_path_init_t;


typedef struct {
    hlv_file_t                 file;
    /* Where the next chain is written; hlv_write_chain_to_temp_file does not advance it. */
    off_t                      offset;
    hlv_path_t                *path;
    hlv_pool_t                *pool;
    char                      *warn;

    hlv_uint_t                 access;

    unsigned                   log_level:8;
    unsigned                   persistent:1;
    /* Asks for deletion when the pool goes; it has an effect together with persistent. */
    unsigned                   clean:1;
} hlv_temp_file_t;


typedef struct {
    /* 0 keeps the mode the file has. */
    hlv_uint_t                 access;
    hlv_uint_t                 path_access;
    time_t                     time;
    hlv_fd_t                   fd;

    unsigned                   create_path:1;
    unsigned                   delete_file:1;

    hlv_log_t                 *log;
} hlv_ext_rename_file_t;


typedef struct {
    off_t                      size;
    /* 0 selects the default of 65536 bytes. */
    size_t                     buf_size;

    hlv_uint_t                 access;
    time_t                     time;

    hlv_log_t                 *log;
} hlv_copy_file_t;


typedef struct hlv_tree_ctx_s  hlv_tree_ctx_t;

typedef hlv_int_t (*hlv_tree_init_handler_pt) (void *ctx, void *prev);
typedef hlv_int_t (*hlv_tree_handler_pt) (hlv_tree_ctx_t *ctx,
    hlv_str_t *name);

struct hlv_tree_ctx_s {
    /* Set for files; while a directory or another entry is handled it still holds an older value. */
    off_t                      size;
    off_t                      fs_size;
    hlv_uint_t                 access;
    time_t                     mtime;

    hlv_tree_init_handler_pt   init_handler;
    hlv_tree_handler_pt        file_handler;
    hlv_tree_handler_pt        pre_tree_handler;
    hlv_tree_handler_pt        post_tree_handler;
    hlv_tree_handler_pt        spec_handler;

    void                      *data;
    /* Bytes allocated per directory for data; with 0 there is no such block and init_handler is
       not called. */
    size_t                     alloc;

    hlv_log_t                 *log;

    /* links are not followed: they go to the handler of other entries */
    unsigned                   no_follow:1;
};


hlv_int_t hlv_get_full_name(hlv_pool_t *pool, hlv_str_t *prefix,
    hlv_str_t *name);

ssize_t hlv_write_chain_to_temp_file(hlv_temp_file_t *tf, hlv_chain_t *chain);
hlv_int_t hlv_create_temp_file(hlv_file_t *file, hlv_path_t *path,
    hlv_pool_t *pool, hlv_uint_t persistent, hlv_uint_t clean,
    hlv_uint_t access);
void hlv_create_hashed_filename(hlv_path_t *path, u_char *file, size_t len);
hlv_int_t hlv_create_path(hlv_file_t *file, hlv_path_t *path);
hlv_err_t hlv_create_full_path(u_char *dir, hlv_uint_t access);
hlv_int_t hlv_add_path(hlv_conf_t *cf, hlv_path_t **slot);
hlv_int_t hlv_create_paths(hlv_cycle_t *cycle, hlv_uid_t user);
hlv_int_t hlv_ext_rename_file(hlv_str_t *src, hlv_str_t *to,
    hlv_ext_rename_file_t *ext);
hlv_int_t hlv_copy_file(u_char *from, u_char *to, hlv_copy_file_t *cf);
hlv_int_t hlv_walk_tree(hlv_tree_ctx_t *ctx, hlv_str_t *tree);

hlv_atomic_uint_t hlv_next_temp_number(hlv_uint_t collision);

char *hlv_conf_set_path_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_conf_merge_path_value(hlv_conf_t *cf, hlv_path_t **path,
    hlv_path_t *prev, hlv_path_init_t *init);
char *hlv_conf_set_access_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


extern hlv_atomic_t      *hlv_temp_number;
extern hlv_atomic_int_t   hlv_random_number;

HLV_C_END

#endif /* HLV_FILE_H_INCLUDED_ */
