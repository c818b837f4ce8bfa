#ifndef HLV_MODULE_H_INCLUDED_
#define HLV_MODULE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_module.h>"
#include <the build stops at the error above>
#endif
#include <halvo.h>

HLV_C_BEGIN

#define HLV_MODULE_UNSET_INDEX  (hlv_uint_t) -1

/* room for modules added by load_module, beyond the static table */
#define HLV_MAX_DYNAMIC_MODULES  128

/* what a separately built module must have been built with */
#define HLV_MODULE_SIGNATURE  "8,4,8,0000111111010111001110111111010110"

/* the positional form of the fixed head and tail, for tables written before
 * the designated form below */
#define HLV_MODULE_V1                                                         \
    HLV_MODULE_UNSET_INDEX, HLV_MODULE_UNSET_INDEX,                           \
    NULL, 0, 0, halvo_version, HLV_MODULE_SIGNATURE

#define HLV_MODULE_V1_PADDING  0, 0, 0, 0, 0, 0, 0, 0


/*
 * A module object names only what it sets, the rest keeps its default:
 *
 *     hlv_module_t  hlv_foo_module = {
 *         .ctx = &hlv_foo_module_ctx,
 *         .commands = hlv_foo_commands,
 *         .type = HLV_CORE_MODULE,
 *         .init_module = hlv_foo_init,
 *     };
 */
struct hlv_module_s {
    /* both numbers are handed out once and then kept across reloads */
    hlv_uint_t            ctx_index = HLV_MODULE_UNSET_INDEX;
    hlv_uint_t            index = HLV_MODULE_UNSET_INDEX;

    /* filled in from the names table when numbered or loaded */
    char                 *name = nullptr;

    hlv_uint_t            spare0 = 0;
    hlv_uint_t            spare1 = 0;

    /* load_module refuses an object built with other values */
    hlv_uint_t            version = halvo_version;
    const char           *signature = HLV_MODULE_SIGNATURE;

    /* the hooks of the module's type: hlv_core_module_t, hlv_event_module_t,
     * ...; none for the configuration module */
    void                 *ctx = nullptr;
    hlv_command_t        *commands = nullptr;
    hlv_uint_t            type = 0;

    /* never called */
    hlv_int_t           (*init_master)(hlv_log_t *log) = nullptr;

    /* hlv_init_cycle, once per configuration loaded, after its files,
     * sockets and shared zones are open; not HLV_OK ends the process (1) */
    hlv_int_t           (*init_module)(hlv_cycle_t *cycle) = nullptr;

    /* each worker, cache process or single process as it starts;
     * HLV_ERROR ends that process with status 2, never respawned */
    hlv_int_t           (*init_process)(hlv_cycle_t *cycle) = nullptr;
    /* never called */
    hlv_int_t           (*init_thread)(hlv_cycle_t *cycle) = nullptr;
    /* never called */
    void                (*exit_thread)(hlv_cycle_t *cycle) = nullptr;
    /* a worker or the single process as it exits, in module order */
    void                (*exit_process)(hlv_cycle_t *cycle) = nullptr;

    /* the master as it exits, before the listening sockets close */
    void                (*exit_master)(hlv_cycle_t *cycle) = nullptr;

    uintptr_t             spare_hook0 = 0;
    uintptr_t             spare_hook1 = 0;
    uintptr_t             spare_hook2 = 0;
    uintptr_t             spare_hook3 = 0;
    uintptr_t             spare_hook4 = 0;
    uintptr_t             spare_hook5 = 0;
    uintptr_t             spare_hook6 = 0;
    uintptr_t             spare_hook7 = 0;
};


/* the context of a module of type HLV_CORE_MODULE */
typedef struct {
    hlv_str_t             name;
    /* hlv_init_cycle before parsing (load_module: as the module is added);
     * the result becomes conf_ctx[index]; null fails the load */
    void               *(*create_conf)(hlv_cycle_t *cycle) = nullptr;
    /* hlv_init_cycle after parsing, to fill what the file left unset;
     * HLV_CONF_OK, or HLV_CONF_ERROR (it has logged) failing the load */
    char               *(*init_conf)(hlv_cycle_t *cycle, void *conf) = nullptr;
} hlv_core_module_t;


hlv_int_t hlv_preinit_modules(void);
hlv_int_t hlv_cycle_modules(hlv_cycle_t *cycle);
hlv_int_t hlv_init_modules(hlv_cycle_t *cycle);
hlv_int_t hlv_count_modules(hlv_cycle_t *cycle, hlv_uint_t type);

hlv_int_t hlv_add_module(hlv_conf_t *cf, hlv_str_t *file,
    hlv_module_t *module, char **order);

char *hlv_load_module(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
void hlv_unload_module(void *data);


extern hlv_module_t  *hlv_modules[];
extern char          *hlv_module_names[];
extern hlv_uint_t     hlv_modules_n;
extern hlv_uint_t     hlv_max_module;

HLV_C_END

/* every module object of the program, generated from the module manifest */
#include <hlv_modules.h>


/* a module's configuration in a cycle's conf_ctx, as the type it created */
template <typename T>
static inline T *
hlv_get_conf_type(void ****conf_ctx, const hlv_module_t &module)
{
    void  *conf = conf_ctx[module.index];

    return static_cast<T *>(conf);
}


/* the layout is shared with separately built modules */
static_assert(offsetof(hlv_module_t, ctx_index) == 0);
static_assert(offsetof(hlv_module_t, index) == 8);
static_assert(offsetof(hlv_module_t, name) == 16);
static_assert(offsetof(hlv_module_t, spare0) == 24);
static_assert(offsetof(hlv_module_t, spare1) == 32);
static_assert(offsetof(hlv_module_t, version) == 40);
static_assert(offsetof(hlv_module_t, signature) == 48);
static_assert(offsetof(hlv_module_t, ctx) == 56);
static_assert(offsetof(hlv_module_t, commands) == 64);
static_assert(offsetof(hlv_module_t, type) == 72);
static_assert(offsetof(hlv_module_t, init_master) == 80);
static_assert(offsetof(hlv_module_t, init_module) == 88);
static_assert(offsetof(hlv_module_t, init_process) == 96);
static_assert(offsetof(hlv_module_t, init_thread) == 104);
static_assert(offsetof(hlv_module_t, exit_thread) == 112);
static_assert(offsetof(hlv_module_t, exit_process) == 120);
static_assert(offsetof(hlv_module_t, exit_master) == 128);
static_assert(offsetof(hlv_module_t, spare_hook0) == 136);
static_assert(offsetof(hlv_module_t, spare_hook7) == 192);
static_assert(sizeof(hlv_module_t) == 200);

static_assert(offsetof(hlv_command_t, name) == 0);
static_assert(offsetof(hlv_command_t, type) == 16);
static_assert(offsetof(hlv_command_t, set) == 24);
static_assert(offsetof(hlv_command_t, conf) == 32);
static_assert(offsetof(hlv_command_t, offset) == 40);
static_assert(offsetof(hlv_command_t, post) == 48);
static_assert(sizeof(hlv_command_t) == 56);

#endif /* HLV_MODULE_H_INCLUDED_ */
