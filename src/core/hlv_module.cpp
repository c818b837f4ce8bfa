#include <hlv_config.h>
#include <hlv_core.h>


static hlv_uint_t hlv_module_index(hlv_cycle_t *cycle);
static hlv_uint_t hlv_module_ctx_index(hlv_cycle_t *cycle, hlv_uint_t type,
    hlv_uint_t index);


hlv_uint_t  hlv_modules_n;
hlv_uint_t  hlv_max_module;


hlv_int_t
hlv_preinit_modules(void)
{
    hlv_uint_t  i;

    for (i = 0; hlv_modules[i]; i++) {
        hlv_modules[i]->index = i;
        hlv_modules[i]->name = hlv_module_names[i];
    }

    hlv_modules_n = i;
    hlv_max_module = hlv_modules_n + HLV_MAX_DYNAMIC_MODULES;

    return HLV_OK;
}


hlv_int_t
hlv_cycle_modules(hlv_cycle_t *cycle)
{
    /*
     * create a list of modules to be used for this cycle,
     * copy static modules to it
     */

    cycle->modules = hlv_pcalloc_type<hlv_module_t *>(cycle->pool,
                                                      hlv_max_module + 1);
    if (cycle->modules == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(cycle->modules, hlv_modules,
               hlv_modules_n * sizeof(hlv_module_t *));

    cycle->modules_n = hlv_modules_n;

    return HLV_OK;
}


hlv_int_t
hlv_init_modules(hlv_cycle_t *cycle)
{
    hlv_uint_t  i;

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_module) {
            if (cycle->modules[i]->init_module(cycle) != HLV_OK) {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_count_modules(hlv_cycle_t *cycle, hlv_uint_t type)
{
    hlv_uint_t     i, next, max;
    hlv_module_t  *module;

    next = 0;
    max = 0;

    /* count appropriate modules, set up their indices */

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != type) {
            continue;
        }

        if (module->ctx_index != HLV_MODULE_UNSET_INDEX) {

            /* if ctx_index was assigned, preserve it */

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }

            if (module->ctx_index == next) {
                next++;
            }

            continue;
        }

        /* search for some free index */

        module->ctx_index = hlv_module_ctx_index(cycle, type, next);

        if (module->ctx_index > max) {
            max = module->ctx_index;
        }

        next = module->ctx_index + 1;
    }

    /*
     * make sure the number returned is big enough for previous
     * cycle as well, else there will be problems if the number
     * will be stored in a global variable (as it's used to be)
     * and we'll have to roll back to the previous cycle
     */

    if (cycle->old_cycle && cycle->old_cycle->modules) {

        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            /* a module the old cycle never counted has no number yet */

            if (module->type != type
                || module->ctx_index == HLV_MODULE_UNSET_INDEX)
            {
                continue;
            }

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }
        }
    }

    /* prevent loading of additional modules */

    cycle->modules_used = 1;

    return max + 1;
}


hlv_int_t
hlv_add_module(hlv_conf_t *cf, hlv_str_t *file, hlv_module_t *module,
    char **order)
{
    void               *rv;
    hlv_uint_t          i, m, before;
    hlv_core_module_t  *core_module;

    if (cf->cycle->modules_n >= hlv_max_module) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "too many modules loaded");
        return HLV_ERROR;
    }

    if (module->version != halvo_version) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "module \"%V\" version %ui instead of %ui",
                           file, module->version, (hlv_uint_t) halvo_version);
        return HLV_ERROR;
    }

    if (module->signature == NULL
        || hlv_strcmp(module->signature, HLV_MODULE_SIGNATURE) != 0)
    {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "module \"%V\" is not binary compatible", file);
        return HLV_ERROR;
    }

    for (m = 0; cf->cycle->modules[m]; m++) {
        if (hlv_strcmp(cf->cycle->modules[m]->name, module->name) == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "module \"%s\" is already loaded",
                               module->name);
            return HLV_ERROR;
        }
    }

    /*
     * if the module wasn't previously loaded, assign an index
     */

    if (module->index == HLV_MODULE_UNSET_INDEX) {
        module->index = hlv_module_index(cf->cycle);

        if (module->index >= hlv_max_module) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "too many modules loaded");
            return HLV_ERROR;
        }
    }

    /*
     * put the module into the cycle->modules array
     */

    before = cf->cycle->modules_n;

    if (order) {
        for (i = 0; order[i]; i++) {
            if (hlv_strcmp(order[i], module->name) == 0) {
                i++;
                break;
            }
        }

        for ( /* void */ ; order[i]; i++) {

            for (m = 0; m < before; m++) {
                if (hlv_strcmp(cf->cycle->modules[m]->name, order[i]) == 0) {
                    before = m;
                    break;
                }
            }
        }
    }

    if (before != cf->cycle->modules_n) {
        hlv_memmove(&cf->cycle->modules[before + 1],
                    &cf->cycle->modules[before],
                    (cf->cycle->modules_n - before) * sizeof(hlv_module_t *));
    }

    cf->cycle->modules[before] = module;
    cf->cycle->modules_n++;

    if (module->type == HLV_CORE_MODULE) {

        /*
         * we are smart enough to initialize core modules;
         * other modules are expected to be loaded before
         * initialization - e.g., http modules must be loaded
         * before http{} block
         */

        core_module = (hlv_core_module_t *) module->ctx;

        if (core_module->create_conf) {
            rv = core_module->create_conf(cf->cycle);
            if (rv == NULL) {
                return HLV_ERROR;
            }

            cf->cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return HLV_OK;
}


/* whether a module array holds a module (of a type, 0 for any) numbered n */
static hlv_uint_t
hlv_modules_use(hlv_module_t **modules, hlv_uint_t type, hlv_uint_t ctx,
    hlv_uint_t n)
{
    hlv_uint_t  i;

    if (modules == NULL) {
        return 0;
    }

    for (i = 0; modules[i]; i++) {

        if (type && modules[i]->type != type) {
            continue;
        }

        if ((ctx ? modules[i]->ctx_index : modules[i]->index) == n) {
            return 1;
        }
    }

    return 0;
}


/* the smallest number from n upward that neither this cycle nor the old uses */
static hlv_uint_t
hlv_modules_free_number(hlv_cycle_t *cycle, hlv_uint_t type, hlv_uint_t ctx,
    hlv_uint_t n)
{
    while (hlv_modules_use(cycle->modules, type, ctx, n)
           || (cycle->old_cycle
               && hlv_modules_use(cycle->old_cycle->modules, type, ctx, n)))
    {
        n++;
    }

    return n;
}


static hlv_uint_t
hlv_module_index(hlv_cycle_t *cycle)
{
    return hlv_modules_free_number(cycle, 0, 0, 0);
}


static hlv_uint_t
hlv_module_ctx_index(hlv_cycle_t *cycle, hlv_uint_t type, hlv_uint_t index)
{
    return hlv_modules_free_number(cycle, type, 1, index);
}


char *
hlv_load_module(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    void                *handle;
    char               **names, **order;
    hlv_str_t           *value, file;
    hlv_uint_t           i;
    hlv_module_t        *module, **modules;
    hlv_pool_cleanup_t  *cln;

    (void) cmd;
    (void) conf;

    if (cf->cycle->modules_used) {
        return (char *) "is specified too late";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    file = value[1];

    if (hlv_conf_full_name(cf->cycle, &file, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    cln = hlv_pool_cleanup_add(cf->cycle->pool, 0);
    if (cln == NULL) {
        return HLV_CONF_ERROR;
    }

    handle = hlv_dlopen(file.data);
    if (handle == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           hlv_dlopen_n " \"%s\" failed (%s)",
                           file.data, hlv_dlerror());
        return HLV_CONF_ERROR;
    }

    /* the object stays loaded as long as the cycle that loaded it */

    cln->handler = hlv_unload_module;
    cln->data = handle;

    modules = (hlv_module_t **) hlv_dlsym(handle, "hlv_modules");
    if (modules == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           hlv_dlsym_n " \"%V\", \"%s\" failed (%s)",
                           &value[1], "hlv_modules", hlv_dlerror());
        return HLV_CONF_ERROR;
    }

    names = (char **) hlv_dlsym(handle, "hlv_module_names");
    if (names == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           hlv_dlsym_n " \"%V\", \"%s\" failed (%s)",
                           &value[1], "hlv_module_names", hlv_dlerror());
        return HLV_CONF_ERROR;
    }

    order = (char **) hlv_dlsym(handle, "hlv_module_order");

    for (i = 0; modules[i]; i++) {
        module = modules[i];
        module->name = names[i];

        if (hlv_add_module(cf, &file, module, order) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


void
hlv_unload_module(void *data)
{
    void  *handle = data;

    if (hlv_dlclose(handle) != 0) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                      hlv_dlclose_n " failed (%s)", hlv_dlerror());
    }
}
