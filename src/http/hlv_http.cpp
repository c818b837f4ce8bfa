/*
 * Turns the http block into structures that can be searched quickly for each request. The block
 * handler creates the modules' configurations, parses the block and merges outer settings into
 * servers and locations; it then builds the location trees, the header hash and the phase handler
 * array, and last the name tables and listening sockets. The exported functions that add
 * locations, listen addresses and phase handlers fill lists, which those later steps sort and
 * convert. The order of the steps matters, since each relies on what earlier ones have left in the
 * core module's main configuration.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static char *hlv_http_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static hlv_int_t hlv_http_init_phases(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf);
static hlv_int_t hlv_http_init_headers_in_hash(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf);
static hlv_int_t hlv_http_init_phase_handlers(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf);

static char *hlv_http_merge_servers(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf, hlv_http_module_t *module,
    hlv_uint_t ctx_index);
static char *hlv_http_merge_locations(hlv_conf_t *cf,
    hlv_queue_t *locations, void **loc_conf, hlv_http_module_t *module,
    hlv_uint_t ctx_index);
static hlv_int_t hlv_http_init_locations(hlv_conf_t *cf,
    hlv_http_core_srv_conf_t *cscf, hlv_http_core_loc_conf_t *pclcf);
static hlv_int_t hlv_http_init_static_location_trees(hlv_conf_t *cf,
    hlv_http_core_loc_conf_t *pclcf);
static hlv_int_t hlv_http_escape_location_name(hlv_conf_t *cf,
    hlv_http_core_loc_conf_t *clcf);
static hlv_int_t hlv_http_cmp_locations(const hlv_queue_t *one,
    const hlv_queue_t *two);
static hlv_int_t hlv_http_join_exact_locations(hlv_conf_t *cf,
    hlv_queue_t *locations);
static void hlv_http_create_locations_list(hlv_queue_t *locations,
    hlv_queue_t *q);
static hlv_http_location_tree_node_t *
    hlv_http_create_locations_tree(hlv_conf_t *cf, hlv_queue_t *locations,
    size_t prefix);

static hlv_int_t hlv_http_add_addresses(hlv_conf_t *cf,
    hlv_http_core_srv_conf_t *cscf, hlv_http_conf_port_t *port,
    hlv_http_listen_opt_t *lsopt);
static hlv_int_t hlv_http_add_address(hlv_conf_t *cf,
    hlv_http_core_srv_conf_t *cscf, hlv_http_conf_port_t *port,
    hlv_http_listen_opt_t *lsopt);
static hlv_int_t hlv_http_add_server(hlv_conf_t *cf,
    hlv_http_core_srv_conf_t *cscf, hlv_http_conf_addr_t *addr);

static hlv_int_t hlv_http_optimize_servers(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf, hlv_array_t *ports);
static hlv_int_t hlv_http_server_names(hlv_conf_t *cf,
    hlv_http_core_main_conf_t *cmcf, hlv_http_conf_addr_t *addr);
static hlv_int_t hlv_http_cmp_conf_addrs(const void *one, const void *two);
static int hlv_http_cmp_dns_wildcards(const void *one, const void *two);

static hlv_int_t hlv_http_init_listening(hlv_conf_t *cf,
    hlv_http_conf_port_t *port);
static hlv_listening_t *hlv_http_add_listening(hlv_conf_t *cf,
    hlv_http_conf_addr_t *addr);
static hlv_int_t hlv_http_add_addrs(hlv_conf_t *cf, hlv_http_port_t *hport,
    hlv_http_conf_addr_t *addr);
static hlv_int_t hlv_http_add_addrs6(hlv_conf_t *cf, hlv_http_port_t *hport,
    hlv_http_conf_addr_t *addr);
static hlv_http_virtual_names_t *hlv_http_virtual_names(hlv_conf_t *cf,
    hlv_http_conf_addr_t *addr);


// The number of HTTP modules and so the length of the configuration pointer arrays; it has to be
// set before the first of them is allocated.
hlv_uint_t   hlv_http_max_module;


static hlv_command_t  hlv_http_commands[] = {

    { .name = hlv_string("http"),
      .type = HLV_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      .set = hlv_http_block },

      hlv_null_command
};


static hlv_core_module_t  hlv_http_module_ctx = {
    .name = hlv_string("http"),
};


hlv_module_t  hlv_http_module = {
    .ctx = &hlv_http_module_ctx,
    .commands = hlv_http_commands,
    .type = HLV_CORE_MODULE,
};


// The cast holds only for modules of type HLV_HTTP_MODULE, so callers check the type first.
static hlv_http_module_t *
hlv_http_module_hooks(hlv_cycle_t *cycle, hlv_uint_t m)
{
    return static_cast<hlv_http_module_t *>(cycle->modules[m]->ctx);
}


/* every HTTP module's structures of one level, in module order */
static hlv_int_t
hlv_http_create_confs(hlv_conf_t *cf, hlv_http_conf_ctx_t *ctx,
    bool main, bool srv)
{
    // The module list ends with a null pointer.
    for (hlv_uint_t m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != HLV_HTTP_MODULE) {
            continue;
        }

        hlv_http_module_t  *module = hlv_http_module_hooks(cf->cycle, m);
        // ctx_index numbers the HTTP modules alone, while m runs over modules of all types; the
        // configuration arrays are indexed by the former.
        hlv_uint_t          mi = cf->cycle->modules[m]->ctx_index;

        // A module without the hook leaves its slot null, because the arrays were allocated
        // zeroed.
        if (main && module->create_main_conf) {
            ctx->main_conf[mi] = module->create_main_conf(cf);
            if (ctx->main_conf[mi] == NULL) {
                return HLV_ERROR;
            }
        }

        if (srv && module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == NULL) {
                return HLV_ERROR;
            }
        }

        // Location settings are made at each level, since the http and server levels hold the
        // values that locations inherit.
        if (module->create_loc_conf) {
            ctx->loc_conf[mi] = module->create_loc_conf(cf);
            if (ctx->loc_conf[mi] == NULL) {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}


// Makes the context for a nested block. It shares the parent's main_conf by pointer, and its
// srv_conf too unless srv is true; loc_conf is new in both cases. Directives inside the block
// therefore change the new arrays, and the parent's values stay intact for merging. NULL means
// that an allocation or a module's create hook failed.
hlv_http_conf_ctx_t *
hlv_http_create_conf_ctx(hlv_conf_t *cf, hlv_http_conf_ctx_t *parent,
    bool srv)
{
    auto  *ctx = hlv_pcalloc_type<hlv_http_conf_ctx_t>(cf->pool);

    if (ctx == NULL) {
        return NULL;
    }

    ctx->main_conf = parent->main_conf;
    ctx->srv_conf = parent->srv_conf;

    if (srv) {
        ctx->srv_conf = hlv_pcalloc_type<void *>(cf->pool,
                                                 hlv_http_max_module);
        if (ctx->srv_conf == NULL) {
            return NULL;
        }
    }

    ctx->loc_conf = hlv_pcalloc_type<void *>(cf->pool, hlv_http_max_module);
    if (ctx->loc_conf == NULL) {
        return NULL;
    }

    if (hlv_http_create_confs(cf, ctx, false, srv) != HLV_OK) {
        return NULL;
    }

    return ctx;
}


// Calls one optional hook of each HTTP module, in module order: postconfiguration if post is true,
// otherwise preconfiguration. The first failure ends the walk, so later modules are not called.
static hlv_int_t
hlv_http_run_hook(hlv_conf_t *cf, bool post)
{
    for (hlv_uint_t m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != HLV_HTTP_MODULE) {
            continue;
        }

        hlv_http_module_t  *module = hlv_http_module_hooks(cf->cycle, m);
        hlv_int_t         (*hook)(hlv_conf_t *) = post
                                    ? module->postconfiguration
                                    : module->preconfiguration;

        if (hook && hook(cf) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// The caller's cf is borrowed: its context, module type and command type are switched for the
// nested parse, and pcf keeps the values to put back.
static char *
hlv_http_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                        *rv;
    hlv_conf_t                   pcf;
    hlv_http_conf_ctx_t         *ctx;
    hlv_http_core_srv_conf_t   **cscfp;
    hlv_http_core_loc_conf_t    *clcf;
    hlv_http_core_main_conf_t   *cmcf;

    (void) cmd;

    // conf is the slot for the block's context; if it is already filled, there was an http block
    // before this one.
    if (*(hlv_http_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = hlv_pcalloc_type<hlv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    *(hlv_http_conf_ctx_t **) conf = ctx;

    hlv_http_max_module = hlv_count_modules(cf->cycle, HLV_HTTP_MODULE);

    ctx->main_conf = hlv_pcalloc_type<void *>(cf->pool, hlv_http_max_module);
    ctx->srv_conf = hlv_pcalloc_type<void *>(cf->pool, hlv_http_max_module);
    ctx->loc_conf = hlv_pcalloc_type<void *>(cf->pool, hlv_http_max_module);

    if (ctx->main_conf == NULL || ctx->srv_conf == NULL
        || ctx->loc_conf == NULL)
    {
        return HLV_CONF_ERROR;
    }

    // All three kinds are needed at this level: server and location values set directly in the
    // http block are what servers and locations merge from.
    if (hlv_http_create_confs(cf, ctx, true, true) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    pcf = *cf;
    cf->ctx = ctx;

    // Runs before the parse, so whatever a module sets up here is in place when the directives are
    // read. It comes after cf->ctx is set, because hooks reach their configuration through it.
    if (hlv_http_run_hook(cf, false) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    cf->module_type = HLV_HTTP_MODULE;
    cf->cmd_type = HLV_HTTP_MAIN_CONF;
    rv = hlv_conf_parse(cf, NULL);

    if (rv != HLV_CONF_OK) {
        goto failed;
    }

    cmcf = hlv_http_conf_ctx_main_conf<hlv_http_core_main_conf_t>(
               ctx, hlv_http_core_module);
    cscfp = hlv_array_elts<hlv_http_core_srv_conf_t *>(&cmcf->servers);

    // Works module by module: the main configuration is completed first, so the module's server
    // and location merges can rely on it.
    for (hlv_uint_t m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != HLV_HTTP_MODULE) {
            continue;
        }

        hlv_http_module_t  *module = hlv_http_module_hooks(cf->cycle, m);
        hlv_uint_t          mi = cf->cycle->modules[m]->ctx_index;

        if (module->init_main_conf) {
            rv = module->init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != HLV_CONF_OK) {
                goto failed;
            }
        }

        rv = hlv_http_merge_servers(cf, cmcf, module, mi);
        if (rv != HLV_CONF_OK) {
            goto failed;
        }
    }

    // Has to wait until all modules have merged: the calls below take regex, named and unnamed
    // locations off the queues, and merging finds locations through those same queues.
    for (hlv_uint_t s = 0; s < cmcf->servers.nelts; s++) {

        clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
                   cscfp[s]->ctx, hlv_http_core_module);

        if (hlv_http_init_locations(cf, cscfp[s], clcf) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        // Expects the queue as the call above leaves it, with plain names only.
        if (hlv_http_init_static_location_trees(cf, clcf) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    // The handler arrays must exist before the postconfiguration hooks below add to them.
    if (hlv_http_init_phases(cf, cmcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_init_headers_in_hash(cf, cmcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_run_hook(cf, true) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_variables_init_vars(cf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    *cf = pcf;

    // Comes after the postconfiguration hooks, so that the handlers they have added are counted
    // and laid out.
    if (hlv_http_init_phase_handlers(cf, cmcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_optimize_servers(cf, cmcf, cmcf->ports) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;

failed:

    *cf = pcf;

    return rv;
}


// Sets up the handler arrays; room is the initial capacity, not a limit. The phases missing from
// the table take no module handlers: hlv_http_init_phase_handlers() makes their elements itself,
// and hlv_http_add_phase_handler() knows them by their null elts.
static hlv_int_t
hlv_http_init_phases(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf)
{
    static const struct {
        hlv_http_phases  phase;
        hlv_uint_t       room;
    } rooms[] = {
        { HLV_HTTP_POST_READ_PHASE, 1 },
        { HLV_HTTP_SERVER_REWRITE_PHASE, 1 },
        { HLV_HTTP_REWRITE_PHASE, 1 },
        { HLV_HTTP_PREACCESS_PHASE, 1 },
        { HLV_HTTP_ACCESS_PHASE, 2 },
        { HLV_HTTP_PRECONTENT_PHASE, 2 },
        { HLV_HTTP_CONTENT_PHASE, 4 },
        { HLV_HTTP_LOG_PHASE, 1 },
    };

    for (const auto &r : rooms) {
        if (hlv_array_init(&cmcf->phases[r.phase].handlers, cf->pool, r.room,
                           sizeof(hlv_http_handler_pt))
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Hashes the table of known request headers by lower-case name, so that the case a client uses
// does not matter. The values point into the table itself, which must therefore outlive the hash.
static hlv_int_t
hlv_http_init_headers_in_hash(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf)
{
    hlv_array_t         headers_in;
    hlv_hash_key_t     *hk;
    hlv_hash_init_t     hash;

    // The key array serves only the build, hence temp_pool; the hash itself goes to cf->pool.
    if (hlv_array_init(&headers_in, cf->temp_pool, 32, sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The table ends with an entry whose name has length zero.
    for (hlv_http_header_t *header = hlv_http_headers_in; header->name.len;
         header++)
    {
        hk = hlv_array_push_type<hlv_hash_key_t>(&headers_in);
        if (hk == NULL) {
            return HLV_ERROR;
        }

        hk->key = header->name;
        hk->key_hash = hlv_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    hash.hash = &cmcf->headers_in_hash;
    hash.key = hlv_hash_key_lc;
    hash.max_size = 512;
    // 64 rounded up to a multiple of the cache line: it stays 64 with 64-byte lines and becomes
    // 128 with 128-byte lines.
    hash.bucket_size = hlv_align(64, hlv_cacheline_size);
    hash.name = (char *) "headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return hlv_hash_init(&hash, hlv_array_elts<hlv_hash_key_t>(&headers_in),
                         headers_in.nelts);
}


// Appends a handler to a phase. The call has to fall between hlv_http_init_phases() and
// hlv_http_init_phase_handlers(), which is when the postconfiguration hooks run; the engine does
// not pick up a handler added later.
hlv_int_t
hlv_http_add_phase_handler(hlv_conf_t *cf, hlv_http_phases phase,
    hlv_http_handler_pt handler)
{
    hlv_http_handler_pt        *h;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_conf_get_module_main_conf<hlv_http_core_main_conf_t>(
               cf, hlv_http_core_module);

    // Null elts marks a phase whose array was not set up because the engine fills it alone.
    if (cmcf->phases[phase].handlers.elts == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "HTTP phase %d takes no handlers", (int) phase);
        return HLV_ERROR;
    }

    h = hlv_array_push_type<hlv_http_handler_pt>(
            &cmcf->phases[phase].handlers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    *h = handler;

    return HLV_OK;
}


// Flattens the per-phase lists into one array of steps. With one rewrite, one access and one
// content handler, find config gets index 0, rewrite 1, post rewrite 2, access 3, post access 4
// and content 5, and element 6 stays zeroed. Post rewrite and post access steps are made only if
// there are handlers for them to follow.
static hlv_int_t
hlv_http_init_phase_handlers(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf)
{
    hlv_int_t                   j;
    hlv_uint_t                  i, n;
    hlv_uint_t                  find_config_index, use_rewrite, use_access;
    hlv_http_handler_pt        *h;
    hlv_http_phase_handler_t   *ph;
    hlv_http_phase_handler_pt   checker;

    // -1 means not set yet; the walk below replaces it with the index at which the phase begins.
    cmcf->phase_engine.server_rewrite_index = (hlv_uint_t) -1;
    cmcf->phase_engine.location_rewrite_index = (hlv_uint_t) -1;
    find_config_index = 0;
    use_rewrite = cmcf->phases[HLV_HTTP_REWRITE_PHASE].handlers.nelts ? 1 : 0;
    use_access = cmcf->phases[HLV_HTTP_ACCESS_PHASE].handlers.nelts ? 1 : 0;

    n = 1 /* find config phase */
        + use_rewrite /* post rewrite phase */
        + use_access; /* post access phase */

    // The log phase is left out: its handlers stay in their own array and are no part of the
    // engine.
    for (i = 0; i < HLV_HTTP_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    // The extra element stays zeroed, so its null checker marks the end of the array.
    ph = hlv_pcalloc_type<hlv_http_phase_handler_t>(cf->pool, n + 1);
    if (ph == NULL) {
        return HLV_ERROR;
    }

    cmcf->phase_engine.handlers = ph;
    n = 0;

    for (i = 0; i < HLV_HTTP_LOG_PHASE; i++) {
        h = hlv_array_elts<hlv_http_handler_pt>(&cmcf->phases[i].handlers);

        switch (i) {

        case HLV_HTTP_SERVER_REWRITE_PHASE:
            if (cmcf->phase_engine.server_rewrite_index == (hlv_uint_t) -1) {
                // Set even if the phase has no handlers; it then names the element that follows.
                cmcf->phase_engine.server_rewrite_index = n;
            }
            checker = hlv_http_core_rewrite_phase;
            break;

        case HLV_HTTP_FIND_CONFIG_PHASE:
            find_config_index = n;

            ph->checker = hlv_http_core_find_config_phase;
            n++;
            ph++;

            continue;

        case HLV_HTTP_REWRITE_PHASE:
            if (cmcf->phase_engine.location_rewrite_index == (hlv_uint_t) -1) {
                cmcf->phase_engine.location_rewrite_index = n;
            }
            checker = hlv_http_core_rewrite_phase;
            break;

        case HLV_HTTP_POST_REWRITE_PHASE:
            if (use_rewrite) {
                ph->checker = hlv_http_core_post_rewrite_phase;
                // Points back to the find config step, so that a rewritten request can have its
                // location looked up again.
                ph->next = find_config_index;
                n++;
                ph++;
            }

            continue;

        case HLV_HTTP_ACCESS_PHASE:
            checker = hlv_http_core_access_phase;
            // Counts the post access element in advance, so that next of an access handler leads
            // past it: in the example above the access handler at index 3 gets next 5, not 4.
            n++;
            break;

        case HLV_HTTP_POST_ACCESS_PHASE:
            if (use_access) {
                ph->checker = hlv_http_core_post_access_phase;
                ph->next = n;
                ph++;
            }

            continue;

        case HLV_HTTP_CONTENT_PHASE:
            checker = hlv_http_core_content_phase;
            break;

        default:
            checker = hlv_http_core_generic_phase;
        }

        n += cmcf->phases[i].handlers.nelts;

        // Runs from last to first, so handlers added later are called earlier. j has to be signed:
        // for an empty phase it starts at -1 and the loop does not run.
        for (j = cmcf->phases[i].handlers.nelts - 1; j >= 0; j--) {
            ph->checker = checker;
            ph->handler = h[j];
            ph->next = n;
            ph++;
        }
    }

    return HLV_OK;
}


// Merges one module's settings from the http level into each server and then down into the
// server's locations. A merge hook can read other modules' settings through cf->ctx, so the
// context is pointed at the server being merged.
static char *
hlv_http_merge_servers(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf,
    hlv_http_module_t *module, hlv_uint_t ctx_index)
{
    char                        *rv;
    hlv_uint_t                   s;
    hlv_http_conf_ctx_t         *ctx, saved;
    hlv_http_core_loc_conf_t    *clcf;
    hlv_http_core_srv_conf_t   **cscfp;

    cscfp = hlv_array_elts<hlv_http_core_srv_conf_t *>(&cmcf->servers);
    ctx = static_cast<hlv_http_conf_ctx_t *>(cf->ctx);
    // A copy of the structure, not a pointer: the loop overwrites srv_conf and loc_conf in *ctx,
    // yet still needs the http-level arrays as the source of each merge.
    saved = *ctx;
    rv = HLV_CONF_OK;

    for (s = 0; s < cmcf->servers.nelts; s++) {

        ctx->srv_conf = cscfp[s]->ctx->srv_conf;

        if (module->merge_srv_conf) {
            rv = module->merge_srv_conf(cf, saved.srv_conf[ctx_index],
                                        cscfp[s]->ctx->srv_conf[ctx_index]);
            if (rv != HLV_CONF_OK) {
                goto failed;
            }
        }

        if (module->merge_loc_conf) {

            ctx->loc_conf = cscfp[s]->ctx->loc_conf;

            rv = module->merge_loc_conf(cf, saved.loc_conf[ctx_index],
                                        cscfp[s]->ctx->loc_conf[ctx_index]);
            if (rv != HLV_CONF_OK) {
                goto failed;
            }

            // The core module's location configuration of the server holds the queue of its
            // top-level locations.
            clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
                cscfp[s]->ctx, hlv_http_core_module);

            rv = hlv_http_merge_locations(cf, clcf->locations,
                                          cscfp[s]->ctx->loc_conf,
                                          module, ctx_index);
            if (rv != HLV_CONF_OK) {
                goto failed;
            }
        }
    }

// Success comes through here as well, with rv still HLV_CONF_OK, so the http-level context is put
// back on both ways out.
failed:

    *ctx = saved;

    return rv;
}


// Merges a parent into each of its locations and then goes down into that location, so a value set
// on the server passes through all levels. For a location B inside A, the server is merged into A
// first and the completed A into B; the other order would give B unfinished values.
static char *
hlv_http_merge_locations(hlv_conf_t *cf, hlv_queue_t *locations,
    void **loc_conf, hlv_http_module_t *module, hlv_uint_t ctx_index)
{
    char                       *rv;
    hlv_queue_t                *q;
    hlv_http_conf_ctx_t        *ctx, saved;
    hlv_http_core_loc_conf_t   *clcf;
    hlv_http_location_queue_t  *lq;

    if (locations == NULL) {
        return HLV_CONF_OK;
    }

    ctx = static_cast<hlv_http_conf_ctx_t *>(cf->ctx);
    saved = *ctx;

    for (q = hlv_queue_head(locations);
         q != hlv_queue_sentinel(locations);
         q = hlv_queue_next(q))
    {
        // The cast needs the queue link to be the first member of the record.
        lq = (hlv_http_location_queue_t *) q;

        // At this stage just one of the two is set, as hlv_http_add_location() left them; equal
        // names are joined later.
        clcf = lq->exact ? lq->exact : lq->inclusive;
        ctx->loc_conf = clcf->loc_conf;

        rv = module->merge_loc_conf(cf, loc_conf[ctx_index],
                                    clcf->loc_conf[ctx_index]);
        if (rv != HLV_CONF_OK) {
            *ctx = saved;
            return rv;
        }

        rv = hlv_http_merge_locations(cf, clcf->locations, clcf->loc_conf,
                                      module, ctx_index);
        if (rv != HLV_CONF_OK) {
            *ctx = saved;
            return rv;
        }
    }

    *ctx = saved;

    return HLV_CONF_OK;
}


// Sorts one level's queue and cuts off what a name tree cannot hold. After the sort, plain names
// come first, then regexes, named and unnamed locations, so each group can be split off at the
// back. Given /a, two regexes and one named location, r is 2 and n is 1, and the queue is left
// with /a. Nested levels are called with a null cscf, so named locations may stand only at server
// level.
static hlv_int_t
hlv_http_init_locations(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_core_loc_conf_t *pclcf)
{
    hlv_uint_t                   n;
    hlv_queue_t                 *q, *locations, *named, tail;
    hlv_http_core_loc_conf_t    *clcf;
    hlv_http_location_queue_t   *lq;
    hlv_http_core_loc_conf_t   **clcfp;
    hlv_uint_t                   r;
    hlv_queue_t                 *regex;

    locations = pclcf->locations;

    if (locations == NULL) {
        return HLV_OK;
    }

    hlv_queue_sort(locations, hlv_http_cmp_locations);

    named = NULL;
    n = 0;
    regex = NULL;
    r = 0;

    for (q = hlv_queue_head(locations);
         q != hlv_queue_sentinel(locations);
         q = hlv_queue_next(q))
    {
        lq = (hlv_http_location_queue_t *) q;

        clcf = lq->exact ? lq->exact : lq->inclusive;

        if (hlv_http_init_locations(cf, NULL, clcf) != HLV_OK) {
            return HLV_ERROR;
        }

        if (clcf->regex) {
            r++;

            // The first regex in sorted order is also where the queue will be split.
            if (regex == NULL) {
                regex = q;
            }

            continue;
        }

        if (clcf->named) {
            n++;

            if (named == NULL) {
                named = q;
            }

            continue;
        }

        if (clcf->noname) {
            break;
        }
    }

    // q stopped at the first unnamed block. If there is none, q is the sentinel and nothing has to
    // be cut.
    if (q != hlv_queue_sentinel(locations)) {
        hlv_queue_split(locations, q, &tail);
    }

    if (named) {
        // One more than the count, for the null pointer that ends the array.
        clcfp = hlv_palloc_type<hlv_http_core_loc_conf_t *>(cf->pool, n + 1);
        if (clcfp == NULL) {
            return HLV_ERROR;
        }

        cscf->named_locations = clcfp;

        for (q = named;
             q != hlv_queue_sentinel(locations);
             q = hlv_queue_next(q))
        {
            // hlv_http_add_location() puts named and regex locations in exact, so this pointer is
            // set for them.
            lq = (hlv_http_location_queue_t *) q;

            *(clcfp++) = lq->exact;
        }

        *clcfp = NULL;

        // Has to happen before the regex part: the loop there also runs to the end of the queue
        // and would copy the named locations too.
        hlv_queue_split(locations, named, &tail);
    }

    if (regex) {
        clcfp = hlv_palloc_type<hlv_http_core_loc_conf_t *>(cf->pool, r + 1);
        if (clcfp == NULL) {
            return HLV_ERROR;
        }

        pclcf->regex_locations = clcfp;

        for (q = regex;
             q != hlv_queue_sentinel(locations);
             q = hlv_queue_next(q))
        {
            lq = (hlv_http_location_queue_t *) q;

            *(clcfp++) = lq->exact;
        }

        *clcfp = NULL;

        hlv_queue_split(locations, regex, &tail);
    }

    return HLV_OK;
}


// Turns the plain names of a level into a search tree, after doing the same for the levels inside
// it. The three steps build on each other: equal names are joined, longer names move below the
// prefix they begin with, and what remains is split into a balanced tree. The queue must be sorted
// already.
static hlv_int_t
hlv_http_init_static_location_trees(hlv_conf_t *cf,
    hlv_http_core_loc_conf_t *pclcf)
{
    hlv_queue_t                *q, *locations;
    hlv_http_core_loc_conf_t   *clcf;
    hlv_http_location_queue_t  *lq;

    locations = pclcf->locations;

    if (locations == NULL) {
        return HLV_OK;
    }

    // A queue that held nothing but regex, named or unnamed locations is empty by now, and the
    // steps below need at least one element.
    if (hlv_queue_empty(locations)) {
        return HLV_OK;
    }

    for (q = hlv_queue_head(locations);
         q != hlv_queue_sentinel(locations);
         q = hlv_queue_next(q))
    {
        lq = (hlv_http_location_queue_t *) q;

        clcf = lq->exact ? lq->exact : lq->inclusive;

        if (hlv_http_init_static_location_trees(cf, clcf) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    if (hlv_http_join_exact_locations(cf, locations) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_http_create_locations_list(locations, hlv_queue_head(locations));

    pclcf->static_locations = hlv_http_create_locations_tree(cf, locations, 0);
    if (pclcf->static_locations == NULL) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Appends a location to its parent's queue, which is created at first use. The queue and its
// records come from temp_pool because they serve only the build, while clcf is kept by pointer and
// ends up in the finished tree or arrays.
hlv_int_t
hlv_http_add_location(hlv_conf_t *cf, hlv_queue_t **locations,
    hlv_http_core_loc_conf_t *clcf)
{
    hlv_http_location_queue_t  *lq;

    if (*locations == NULL) {
        *locations = hlv_palloc_type<hlv_queue_t>(cf->temp_pool);
        if (*locations == NULL) {
            return HLV_ERROR;
        }

        hlv_queue_init(*locations);
    }

    lq = hlv_palloc_type<hlv_http_location_queue_t>(cf->temp_pool);
    if (lq == NULL) {
        return HLV_ERROR;
    }

    // Only a plain prefix location is inclusive, that is, covers longer names as well. The
    // distinction also lets "= /a" and "/a" stand side by side, where two of the same kind count
    // as duplicates.
    if (clcf->exact_match || clcf->regex || clcf->named || clcf->noname) {
        lq->exact = clcf;
        lq->inclusive = NULL;

    } else {
        lq->exact = NULL;
        lq->inclusive = clcf;
    }

    lq->name = &clcf->name;
    // Kept for error messages that are written after the parse, when cf no longer points at this
    // directive.
    lq->file_name = cf->conf_file->file.name.data;
    lq->line = cf->conf_file->line;

    // Starts empty; hlv_http_create_locations_list() fills it with the longer names that begin
    // with this one.
    hlv_queue_init(&lq->list);

    hlv_queue_insert_tail(*locations, &lq->queue);

    return hlv_http_escape_location_name(cf, clcf);
}


// Stores the name in its URI-escaped form. The first call has no destination and only counts the
// characters to escape; each grows from one byte to three, hence twice the count. "/a b" has one
// such character, so 4 + 2 gives 6 bytes for "/a%20b".
static hlv_int_t
hlv_http_escape_location_name(hlv_conf_t *cf, hlv_http_core_loc_conf_t *clcf)
{
    u_char     *p;
    size_t      len;
    uintptr_t   escape;

    escape = 2 * hlv_escape_uri(NULL, clcf->name.data, clcf->name.len,
                                HLV_ESCAPE_URI);

    if (escape) {
        len = clcf->name.len + escape;

        p = hlv_pnalloc_type<u_char>(cf->pool, len);
        if (p == NULL) {
            return HLV_ERROR;
        }

        clcf->escaped_name.len = len;
        clcf->escaped_name.data = p;

        hlv_escape_uri(p, clcf->name.data, clcf->name.len, HLV_ESCAPE_URI);

    } else {
        // Nothing to escape, so both names share the same bytes.
        clcf->escaped_name = clcf->name;
    }

    return HLV_OK;
}


// Puts plain names first, then regexes, named and unnamed locations, which is the order
// hlv_http_init_locations() cuts by. Where 0 is returned for locations that must keep their order,
// the sort has to be stable.
static hlv_int_t
hlv_http_cmp_locations(const hlv_queue_t *one, const hlv_queue_t *two)
{
    hlv_int_t                   rc;
    hlv_http_core_loc_conf_t   *first, *second;
    hlv_http_location_queue_t  *lq1, *lq2;

    lq1 = (hlv_http_location_queue_t *) one;
    lq2 = (hlv_http_location_queue_t *) two;

    first = lq1->exact ? lq1->exact : lq1->inclusive;
    second = lq2->exact ? lq2->exact : lq2->inclusive;

    if (first->noname && !second->noname) {
        /* unnamed blocks go last, in their own order */
        return 1;
    }

    if (!first->noname && second->noname) {
        return -1;
    }

    if (first->noname || second->noname) {
        return 0;
    }

    if (first->named && !second->named) {
        return 1;
    }

    if (!first->named && second->named) {
        return -1;
    }

    if (first->named && second->named) {
        return hlv_strcmp(first->name.data, second->name.data);
    }

    if (first->regex && !second->regex) {
        return 1;
    }

    if (!first->regex && second->regex) {
        return -1;
    }

    if (first->regex || second->regex) {
        /* regexes keep their configuration order */
        return 0;
    }

    // The extra byte takes in the zero that ends the shorter name, so "/a" sorts before "/ab". A
    // prefix thus stands ahead of an unbroken run of the names that extend it, which the later
    // steps depend on.
    rc = hlv_filename_cmp(first->name.data, second->name.data,
                          hlv_min(first->name.len, second->name.len) + 1);

    if (rc == 0 && !first->exact_match && second->exact_match) {
        /* of two equal names the exact one comes first */
        return 1;
    }

    return rc;
}


// Joins an exact and a prefix location of one name into a single record, so that "= /a" and "/a"
// share a tree node. Equal names are neighbours after the sort, with the exact one first, so only
// its inclusive pointer has to be filled in. Two locations of the same kind are a configuration
// error.
static hlv_int_t
hlv_http_join_exact_locations(hlv_conf_t *cf, hlv_queue_t *locations)
{
    hlv_queue_t                *q, *x;
    hlv_http_location_queue_t  *lq, *lx;

    // The queue must not be empty; the caller has checked that.
    q = hlv_queue_head(locations);

    while (q != hlv_queue_last(locations)) {

        x = hlv_queue_next(q);

        lq = (hlv_http_location_queue_t *) q;
        lx = (hlv_http_location_queue_t *) x;

        if (lq->name->len == lx->name->len
            && hlv_filename_cmp(lq->name->data, lx->name->data, lx->name->len)
               == 0)
        {
            if ((lq->exact && lx->exact) || (lq->inclusive && lx->inclusive)) {
                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "duplicate location \"%V\" in %s:%ui",
                              lx->name, lx->file_name, lx->line);

                return HLV_ERROR;
            }

            lq->inclusive = lx->inclusive;

            hlv_queue_remove(x);

            // q stays where it is and is compared with its new neighbour. A third location of this
            // name then meets a record with both pointers set and is reported as a duplicate.
            continue;
        }

        q = hlv_queue_next(q);
    }

    return HLV_OK;
}


// Moves the names that begin with a prefix location's name out of the queue and into that
// location's own list. From /a, /ab, /abc and /b, the names /ab and /abc go below /a, then /abc
// goes below /ab, while /b stays next to /a. It works by recursion, along the queue as well as
// down the lists.
static void
hlv_http_create_locations_list(hlv_queue_t *locations, hlv_queue_t *q)
{
    u_char                     *name;
    size_t                      len;
    hlv_queue_t                *x, tail;
    hlv_http_location_queue_t  *lq, *lx;

    // The last element has nothing after it that could go below it.
    if (q == hlv_queue_last(locations)) {
        return;
    }

    lq = (hlv_http_location_queue_t *) q;

    // An exact location does not cover longer names, so nothing is placed below it.
    if (lq->inclusive == NULL) {
        hlv_http_create_locations_list(locations, hlv_queue_next(q));
        return;
    }

    len = lq->name->len;
    name = lq->name->data;

    // x stops at the first name that does not extend this one; thanks to the sort, the names
    // before it are all the ones that do.
    for (x = hlv_queue_next(q);
         x != hlv_queue_sentinel(locations);
         x = hlv_queue_next(x))
    {
        lx = (hlv_http_location_queue_t *) x;

        if (len > lx->name->len
            || hlv_filename_cmp(name, lx->name->data, len) != 0)
        {
            break;
        }
    }

    q = hlv_queue_next(q);

    // No longer name follows, so this location keeps an empty list and the work goes on from the
    // next one.
    if (q == x) {
        hlv_http_create_locations_list(locations, x);
        return;
    }

    // The move takes two cuts: first everything after the prefix goes to its list, then the part
    // from x on is taken back into the queue.
    hlv_queue_split(locations, q, &tail);
    hlv_queue_add(&lq->list, &tail);

    if (x == hlv_queue_sentinel(locations)) {
        hlv_http_create_locations_list(&lq->list, hlv_queue_head(&lq->list));
        return;
    }

    hlv_queue_split(&lq->list, x, &tail);
    hlv_queue_add(locations, &tail);

    hlv_http_create_locations_list(&lq->list, hlv_queue_head(&lq->list));

    hlv_http_create_locations_list(locations, x);
}


/*
 * A balanced tree over the sorted queue; nodes are allocated parent first,
 * then the lower, higher and longer names, so a walk reads nearby memory.
 */

static hlv_http_location_tree_node_t *
hlv_http_create_locations_tree(hlv_conf_t *cf, hlv_queue_t *locations,
    size_t prefix)
{
    size_t                          len;
    hlv_queue_t                    *q, tail;
    hlv_http_location_queue_t      *lq;
    hlv_http_location_tree_node_t  *node;

    // Taking the middle keeps both sides about equal: /a, /b and /c give /b with /a on the left
    // and /c on the right. In a queue of two, the middle must be the second element, because an
    // empty left side is taken below as the sign of a single element.
    q = hlv_queue_middle(locations);

    lq = (hlv_http_location_queue_t *) q;
    // A node stores only the bytes after its parent's name. Below /a the prefix is 2, so /abc gets
    // len 2 and the name "bc".
    len = lq->name->len - prefix;

    /* a node's bytes past its parent's are counted in one byte */
    if (len > 255) {
        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                      "location \"%V\" extends the enclosing location's "
                      "name by more than 255 bytes in %s:%ui",
                      lq->name, lq->file_name, lq->line);
        return NULL;
    }

    // The name is the tail of the node and takes exactly len bytes; there is no ending zero, so
    // readers must go by node->len.
    node = (hlv_http_location_tree_node_t *) hlv_palloc(cf->pool,
               offsetof(hlv_http_location_tree_node_t, name) + len);
    if (node == NULL) {
        return NULL;
    }

    node->left = NULL;
    node->right = NULL;
    node->tree = NULL;
    node->exact = lq->exact;
    node->inclusive = lq->inclusive;

    // After a join the two locations can differ here; the node redirects if either of them asks
    // for it.
    node->auto_redirect = (u_char) ((lq->exact && lq->exact->auto_redirect)
                           || (lq->inclusive && lq->inclusive->auto_redirect));

    node->len = (u_char) len;
    hlv_memcpy(node->name, &lq->name->data[prefix], len);

    // Leaves the lower names in locations, while tail begins with q itself.
    hlv_queue_split(locations, q, &tail);

    if (hlv_queue_empty(locations)) {
        /* the middle of a queue of one: nothing on either side */
        goto inclusive;
    }

    node->left = hlv_http_create_locations_tree(cf, locations, prefix);
    if (node->left == NULL) {
        return NULL;
    }

    // q is now the head of tail and must come out, or it would be placed again in the right
    // subtree.
    hlv_queue_remove(q);

    if (hlv_queue_empty(&tail)) {
        goto inclusive;
    }

    node->right = hlv_http_create_locations_tree(cf, &tail, prefix);
    if (node->right == NULL) {
        return NULL;
    }

inclusive:

    if (hlv_queue_empty(&lq->list)) {
        return node;
    }

    // prefix + len is the full length of this node's name, with which all names in its list begin.
    node->tree = hlv_http_create_locations_tree(cf, &lq->list, prefix + len);
    if (node->tree == NULL) {
        return NULL;
    }

    return node;
}


// Records that a server listens on an address. Ports are told apart by number and address family,
// so port 80 for IPv4 and port 80 for IPv6 are separate entries with separate address lists. The
// ports live in temp_pool and are turned into sockets at the end of the http block.
hlv_int_t
hlv_http_add_listen(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_listen_opt_t *lsopt)
{
    in_port_t                   p;
    hlv_uint_t                  i;
    struct sockaddr            *sa;
    hlv_http_conf_port_t       *port;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_conf_get_module_main_conf<hlv_http_core_main_conf_t>(
               cf, hlv_http_core_module);

    if (cmcf->ports == NULL) {
        cmcf->ports = hlv_array_create(cf->temp_pool, 2,
                                       sizeof(hlv_http_conf_port_t));
        if (cmcf->ports == NULL) {
            return HLV_ERROR;
        }
    }

    sa = lsopt->sockaddr;
    p = hlv_inet_get_port(sa);

    port = hlv_array_elts<hlv_http_conf_port_t>(cmcf->ports);

    for (i = 0; i < cmcf->ports->nelts; i++) {

        if (p != port[i].port || sa->sa_family != port[i].family) {
            continue;
        }

        return hlv_http_add_addresses(cf, cscf, &port[i], lsopt);
    }

    port = hlv_array_push_type<hlv_http_conf_port_t>(cmcf->ports);
    if (port == NULL) {
        return HLV_ERROR;
    }

    port->family = sa->sa_family;
    port->port = p;
    // Tells hlv_http_add_address() to set up the array when the first address arrives.
    port->addrs.elts = NULL;

    return hlv_http_add_address(cf, cscf, port, lsopt);
}


// Looks for the address among those of the port and adds it if it is new. Servers that share an
// address share its socket, so their options are combined: if one asks for ssl and the other does
// not, ssl holds for both. The same goes for http2 and proxy_protocol.
static hlv_int_t
hlv_http_add_addresses(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_conf_port_t *port, hlv_http_listen_opt_t *lsopt)
{
    hlv_uint_t             i, default_server, proxy_protocol, ssl, http2;
    hlv_http_conf_addr_t  *addr;

    addr = hlv_array_elts<hlv_http_conf_addr_t>(&port->addrs);

    for (i = 0; i < port->addrs.nelts; i++) {

        if (hlv_cmp_sockaddr(lsopt->sockaddr, lsopt->socklen,
                             addr[i].opt.sockaddr, addr[i].opt.socklen, 0)
            != HLV_OK)
        {
            continue;
        }

        /* the address is already known: this server listens there too */

        if (hlv_http_add_server(cf, cscf, &addr[i]) != HLV_OK) {
            return HLV_ERROR;
        }

        // Worked out before the copy of *lsopt below, which would overwrite what earlier servers
        // have asked for; the results are written back at the end.
        default_server = addr[i].opt.default_server;
        proxy_protocol = lsopt->proxy_protocol || addr[i].opt.proxy_protocol;
        ssl = lsopt->ssl || addr[i].opt.ssl;
        http2 = lsopt->http2 || addr[i].opt.http2;

        if (lsopt->set) {

            // set marks a listen that brings its own options. One per address is accepted, since a
            // second could contradict the first.
            if (addr[i].opt.set) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "duplicate listen options for %V",
                                   &addr[i].opt.addr_text);
                return HLV_ERROR;
            }

            addr[i].opt = *lsopt;
        }

        if (lsopt->default_server) {

            // Tests for an explicit request only. The server that came first is the default
            // without this flag, so one later server can still claim the role, and a second claim
            // is refused.
            if (default_server) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "a duplicate default server for %V",
                                   &addr[i].opt.addr_text);
                return HLV_ERROR;
            }

            default_server = 1;
            addr[i].default_server = cscf;
        }

        addr[i].opt.default_server = default_server;
        addr[i].opt.proxy_protocol = proxy_protocol;
        addr[i].opt.ssl = ssl;
        addr[i].opt.http2 = http2;

        return HLV_OK;
    }

    return hlv_http_add_address(cf, cscf, port, lsopt);
}


// Adds a new address to the port, with the current server as its first one and, until another
// claims the role, its default. The name tables start out empty and are built by
// hlv_http_optimize_servers() if they are needed.
static hlv_int_t
hlv_http_add_address(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_conf_port_t *port, hlv_http_listen_opt_t *lsopt)
{
    hlv_http_conf_addr_t  *addr;

    if (port->addrs.elts == NULL) {
        if (hlv_array_init(&port->addrs, cf->temp_pool, 4,
                           sizeof(hlv_http_conf_addr_t))
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    addr = hlv_array_push_type<hlv_http_conf_addr_t>(&port->addrs);
    if (addr == NULL) {
        return HLV_ERROR;
    }

    addr->opt = *lsopt;
    addr->hash.buckets = NULL;
    addr->hash.size = 0;
    addr->wc_head = NULL;
    addr->wc_tail = NULL;
    addr->nregex = 0;
    addr->regex = NULL;
    addr->default_server = cscf;
    addr->servers.elts = NULL;

    return hlv_http_add_server(cf, cscf, addr);
}


// Adds the server to those that share the address. The search before it refuses a server that
// names the same address twice.
static hlv_int_t
hlv_http_add_server(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_conf_addr_t *addr)
{
    hlv_uint_t                  i;
    hlv_http_core_srv_conf_t  **server;

    if (addr->servers.elts == NULL) {
        if (hlv_array_init(&addr->servers, cf->temp_pool, 4,
                           sizeof(hlv_http_core_srv_conf_t *))
            != HLV_OK)
        {
            return HLV_ERROR;
        }

    } else {
        server = hlv_array_elts<hlv_http_core_srv_conf_t *>(&addr->servers);
        for (i = 0; i < addr->servers.nelts; i++) {
            if (server[i] == cscf) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "a duplicate listen %V",
                                   &addr->opt.addr_text);
                return HLV_ERROR;
            }
        }
    }

    server = hlv_array_push_type<hlv_http_core_srv_conf_t *>(&addr->servers);
    if (server == NULL) {
        return HLV_ERROR;
    }

    *server = cscf;

    return HLV_OK;
}


// Finishes the listen data once all servers are known: for each port it sorts the addresses,
// builds their name tables and then creates the listening entries, which take over the tables.
// Without any recorded listen there is nothing to do.
static hlv_int_t
hlv_http_optimize_servers(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf,
    hlv_array_t *ports)
{
    hlv_uint_t             p, a;
    hlv_http_conf_port_t  *port;
    hlv_http_conf_addr_t  *addr;

    if (ports == NULL) {
        return HLV_OK;
    }

    port = hlv_array_elts<hlv_http_conf_port_t>(ports);

    for (p = 0; p < ports->nelts; p++) {

        // hlv_http_init_listening() depends on this order, since it looks for the wildcard address
        // at the end only.
        hlv_sort(port[p].addrs.elts, (size_t) port[p].addrs.nelts,
                 sizeof(hlv_http_conf_addr_t), hlv_http_cmp_conf_addrs);

        /* name tables only where a name can choose among servers */

        addr = hlv_array_elts<hlv_http_conf_addr_t>(&port[p].addrs);

        for (a = 0; a < port[p].addrs.nelts; a++) {

            // A single server answers whatever the name is, so no table is built unless its
            // captures flag asks for one.
            if (addr[a].servers.nelts > 1 || addr[a].default_server->captures)
            {
                if (hlv_http_server_names(cf, cmcf, &addr[a]) != HLV_OK) {
                    return HLV_ERROR;
                }
            }
        }

        if (hlv_http_init_listening(cf, &port[p]) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Builds one wildcard hash. Without keys it returns early and leaves *wc as it was, so the caller
// must have set it to null before.
static hlv_int_t
hlv_http_build_wildcard_hash(hlv_hash_init_t *hash, hlv_array_t *keys,
    hlv_hash_wildcard_t **wc)
{
    if (keys->nelts == 0) {
        return HLV_OK;
    }

    // The wildcard build expects sorted keys, so that names with a common part stand next to each
    // other.
    qsort(keys->elts, (size_t) keys->nelts, sizeof(hlv_hash_key_t),
          hlv_http_cmp_dns_wildcards);

    // Null makes the call below create the structure, which is then read back from this same
    // field; the value left by an earlier build must not be reused.
    hash->hash = NULL;

    if (hlv_hash_wildcard_init(hash, hlv_array_elts<hlv_hash_key_t>(keys),
                               keys->nelts)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    *wc = (hlv_hash_wildcard_t *) hash->hash;

    return HLV_OK;
}


// Turns the collected keys into up to three hashes: exact names, names with a wildcard at the head
// and names with one at the tail. The output of an empty group is not touched. hash must already
// hold the key function, sizes, name and pool, as only the hash and temp_pool fields are set here.
hlv_int_t
hlv_http_hash_keys_init(hlv_hash_init_t *hash, hlv_hash_keys_arrays_t *ha,
    hlv_hash_t *exact, hlv_hash_wildcard_t **wc_head,
    hlv_hash_wildcard_t **wc_tail)
{
    if (ha->keys.nelts) {
        hash->hash = exact;
        hash->temp_pool = NULL;

        if (hlv_hash_init(hash, hlv_array_elts<hlv_hash_key_t>(&ha->keys),
                          ha->keys.nelts)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    // The wildcard builds need a pool for passing data, unlike the exact hash above.
    hash->temp_pool = ha->temp_pool;

    if (hlv_http_build_wildcard_hash(hash, &ha->dns_wc_head, wc_head)
        != HLV_OK
        || hlv_http_build_wildcard_hash(hash, &ha->dns_wc_tail, wc_tail)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Builds the name lookup of one address from the names of all servers on it. Names without a regex
// go into hashes; regexes cannot be hashed and are gathered in an array, in the order of servers
// and of names within them. The keys are collected in a pool of their own, which is destroyed on
// success and on failure.
static hlv_int_t
hlv_http_server_names(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf,
    hlv_http_conf_addr_t *addr)
{
    hlv_int_t                   rc;
    hlv_uint_t                  n, s, i;
    hlv_hash_init_t             hash;
    hlv_hash_keys_arrays_t      ha;
    hlv_http_server_name_t     *name;
    hlv_http_core_srv_conf_t  **cscfp;
    hlv_uint_t                  regex, r;

    hlv_memzero(&ha, sizeof(hlv_hash_keys_arrays_t));

    ha.temp_pool = hlv_create_pool(HLV_HASH_LARGE_ASIZE, cf->log);
    if (ha.temp_pool == NULL) {
        return HLV_ERROR;
    }

    ha.pool = cf->pool;

    if (hlv_hash_keys_array_init(&ha, HLV_HASH_LARGE) != HLV_OK) {
        goto failed;
    }

    regex = 0;

    cscfp = hlv_array_elts<hlv_http_core_srv_conf_t *>(&addr->servers);

    for (s = 0; s < addr->servers.nelts; s++) {

        name = hlv_array_elts<hlv_http_server_name_t>(&cscfp[s]->server_names);

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {

            if (name[n].regex) {
                regex++;
                continue;
            }

            rc = hlv_hash_add_key(&ha, &name[n].name, name[n].server,
                                  HLV_HASH_WILDCARD_KEY);

            if (rc == HLV_ERROR) {
                goto failed;
            }

            if (rc == HLV_DECLINED) {
                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "invalid server name or wildcard \"%V\" on %V",
                              &name[n].name, &addr->opt.addr_text);
                goto failed;
            }

            // Another server on this address already has the name. It keeps it, and the later
            // claim costs just a warning.
            if (rc == HLV_BUSY) {
                hlv_log_error(HLV_LOG_WARN, cf->log, 0,
                              "conflicting server name \"%V\" on %V, ignored",
                              &name[n].name, &addr->opt.addr_text);
            }
        }
    }

    hash.key = hlv_hash_key_lc;
    hash.max_size = cmcf->server_names_hash_max_size;
    hash.bucket_size = cmcf->server_names_hash_bucket_size;
    hash.name = (char *) "server_names_hash";
    hash.pool = cf->pool;

    if (hlv_http_hash_keys_init(&hash, &ha, &addr->hash, &addr->wc_head,
                                &addr->wc_tail)
        != HLV_OK)
    {
        goto failed;
    }

    hlv_destroy_pool(ha.temp_pool);

    if (regex == 0) {
        return HLV_OK;
    }

    addr->nregex = regex;
    addr->regex = hlv_palloc_type<hlv_http_server_name_t>(cf->pool, regex);
    // Does not go through failed, because the temporary pool has been destroyed by now.
    if (addr->regex == NULL) {
        return HLV_ERROR;
    }

    i = 0;

    // Walks the servers in the same way as the counting pass did, so exactly nregex entries are
    // filled.
    for (s = 0; s < addr->servers.nelts; s++) {

        name = hlv_array_elts<hlv_http_server_name_t>(&cscfp[s]->server_names);

        for (r = 0; r < cscfp[s]->server_names.nelts; r++) {
            if (name[r].regex) {
                addr->regex[i++] = name[r];
            }
        }
    }

    return HLV_OK;

failed:

    hlv_destroy_pool(ha.temp_pool);

    return HLV_ERROR;
}


// Sorts addresses with a socket of their own to the front, then those without, and the wildcard to
// the end whatever its bind flag says.
static hlv_int_t
hlv_http_cmp_conf_addrs(const void *one, const void *two)
{
    auto  *first = static_cast<const hlv_http_conf_addr_t *>(one);
    auto  *second = static_cast<const hlv_http_conf_addr_t *>(two);

    if (first->opt.wildcard) {
        /* the wildcard catches what the others do not: it goes last */
        return 1;
    }

    if (second->opt.wildcard) {
        return -1;
    }

    if (first->opt.bind && !second->opt.bind) {
        return -1;
    }

    if (!first->opt.bind && second->opt.bind) {
        return 1;
    }

    return 0;
}


static int
hlv_http_cmp_dns_wildcards(const void *one, const void *two)
{
    auto  *first = static_cast<const hlv_hash_key_t *>(one);
    auto  *second = static_cast<const hlv_hash_key_t *>(two);

    return (int) hlv_dns_strcmp(first->key.data, second->key.data);
}


// Creates the listening entries of a port. If there is a wildcard, addresses without bind share
// its socket, otherwise each address gets its own. Given A with bind, B without and the wildcard,
// A forms an entry with naddrs 1; then B is passed over, and the wildcard's entry gets naddrs 2,
// for B and itself.
static hlv_int_t
hlv_http_init_listening(hlv_conf_t *cf, hlv_http_conf_port_t *port)
{
    hlv_uint_t             i, last, bind_wildcard;
    hlv_listening_t       *ls;
    hlv_http_port_t       *hport;
    hlv_http_conf_addr_t  *addr;

    addr = hlv_array_elts<hlv_http_conf_addr_t>(&port->addrs);
    // A port is created together with its first address, so last is at least 1 here.
    last = port->addrs.nelts;

    /* the wildcard sorts last and serves every address without a socket */

    if (addr[last - 1].opt.wildcard) {
        addr[last - 1].opt.bind = 1;
        bind_wildcard = 1;

    } else {
        bind_wildcard = 0;
    }

    i = 0;

    while (i < last) {

        if (bind_wildcard && !addr[i].opt.bind) {
            i++;
            continue;
        }

        ls = hlv_http_add_listening(cf, &addr[i]);
        if (ls == NULL) {
            return HLV_ERROR;
        }

        hport = hlv_pcalloc_type<hlv_http_port_t>(cf->pool);
        if (hport == NULL) {
            return HLV_ERROR;
        }

        ls->servers = hport;

        // Counts the addresses passed over since the last entry plus the one just bound.
        hport->naddrs = i + 1;

        switch (ls->sockaddr->sa_family) {

        case AF_INET6:
            if (hlv_http_add_addrs6(cf, hport, addr) != HLV_OK) {
                return HLV_ERROR;
            }
            break;

        default:
            if (hlv_http_add_addrs(cf, hport, addr) != HLV_OK) {
                return HLV_ERROR;
            }
            break;
        }

        // Moves on past the addresses just handled, so each of them belongs to one entry, and the
        // index starts again from the new front.
        addr += i + 1;
        last -= i + 1;
        i = 0;
    }

    return HLV_OK;
}


// Creates the listening entry of an address. When a connection arrives its server name is not
// known yet, so the pool size and the log come from the address's default server.
static hlv_listening_t *
hlv_http_add_listening(hlv_conf_t *cf, hlv_http_conf_addr_t *addr)
{
    hlv_listening_t           *ls;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    ls = hlv_create_listening(cf, addr->opt.sockaddr, addr->opt.socklen);
    if (ls == NULL) {
        return NULL;
    }

    ls->addr_ntop = 1;

    ls->handler = hlv_http_init_connection;

    cscf = addr->default_server;
    ls->pool_size = cscf->connection_pool_size;

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               cscf->ctx, hlv_http_core_module);

    ls->logp = clcf->error_log;
    // Points into ls itself, so the log data stays valid as long as ls does.
    ls->log.data = &ls->addr_text;
    ls->log.handler = hlv_accept_log_error;

    ls->backlog = addr->opt.backlog;
    ls->rcvbuf = addr->opt.rcvbuf;
    ls->sndbuf = addr->opt.sndbuf;

    ls->keepalive = addr->opt.so_keepalive;
    ls->keepidle = addr->opt.tcp_keepidle;
    ls->keepintvl = addr->opt.tcp_keepintvl;
    ls->keepcnt = addr->opt.tcp_keepcnt;

    ls->deferred_accept = addr->opt.deferred_accept;
    ls->ipv6only = addr->opt.ipv6only;
    ls->fastopen = addr->opt.fastopen;
    ls->reuseport = addr->opt.reuseport;

    return ls;
}


// The settings that do not depend on the address family, shared by the IPv4 and IPv6 tables.
static void
hlv_http_fill_addr_conf(hlv_http_addr_conf_t *conf, hlv_http_conf_addr_t *addr,
    hlv_http_virtual_names_t *vn)
{
    conf->default_server = addr->default_server;
    conf->ssl = addr->opt.ssl;
    conf->http2 = addr->opt.http2;
    conf->proxy_protocol = addr->opt.proxy_protocol;
    conf->virtual_names = vn;
}


// Packs the name tables of an address for use at run time. There are two special results: NULL
// means that the address has no names to choose by, and -1 that the allocation failed. Callers
// must test for -1, because NULL is a valid value to store.
static hlv_http_virtual_names_t *
hlv_http_virtual_names(hlv_conf_t *cf, hlv_http_conf_addr_t *addr)
{
    hlv_http_virtual_names_t  *vn;

    // The wildcard pointers stay null if no such names were found, so they are tested before their
    // buckets.
    if (addr->hash.buckets == NULL
        && (addr->wc_head == NULL || addr->wc_head->hash.buckets == NULL)
        && (addr->wc_tail == NULL || addr->wc_tail->hash.buckets == NULL)
        && addr->nregex == 0)
    {
        return NULL;
    }

    vn = hlv_palloc_type<hlv_http_virtual_names_t>(cf->pool);
    if (vn == NULL) {
        return (hlv_http_virtual_names_t *) -1;
    }

    vn->names.hash = addr->hash;
    vn->names.wc_head = addr->wc_head;
    vn->names.wc_tail = addr->wc_tail;
    vn->nregex = addr->nregex;
    vn->regex = addr->regex;

    return vn;
}


// Fills the IPv4 address table of one socket. It reads hport->naddrs entries from addr on, so the
// caller must have set the count and moved addr to the first address of the group.
static hlv_int_t
hlv_http_add_addrs(hlv_conf_t *cf, hlv_http_port_t *hport,
    hlv_http_conf_addr_t *addr)
{
    hlv_uint_t                 i;
    hlv_http_in_addr_t        *addrs;
    struct sockaddr_in        *sin;
    hlv_http_virtual_names_t  *vn;

    hport->addrs = hlv_pcalloc_type<hlv_http_in_addr_t>(cf->pool,
                                                         hport->naddrs);
    if (hport->addrs == NULL) {
        return HLV_ERROR;
    }

    addrs = static_cast<hlv_http_in_addr_t *>(hport->addrs);

    for (i = 0; i < hport->naddrs; i++) {

        sin = (struct sockaddr_in *) addr[i].opt.sockaddr;
        // Stays in network byte order, so it has to be compared with an address that has not been
        // converted either.
        addrs[i].addr = sin->sin_addr.s_addr;

        vn = hlv_http_virtual_names(cf, &addr[i]);
        if (vn == (hlv_http_virtual_names_t *) -1) {
            return HLV_ERROR;
        }

        hlv_http_fill_addr_conf(&addrs[i].conf, &addr[i], vn);
    }

    return HLV_OK;
}


// Works like hlv_http_add_addrs(), but copies the whole 16-byte IPv6 address.
static hlv_int_t
hlv_http_add_addrs6(hlv_conf_t *cf, hlv_http_port_t *hport,
    hlv_http_conf_addr_t *addr)
{
    hlv_uint_t                 i;
    hlv_http_in6_addr_t       *addrs6;
    struct sockaddr_in6       *sin6;
    hlv_http_virtual_names_t  *vn;

    hport->addrs = hlv_pcalloc_type<hlv_http_in6_addr_t>(cf->pool,
                                                          hport->naddrs);
    if (hport->addrs == NULL) {
        return HLV_ERROR;
    }

    addrs6 = static_cast<hlv_http_in6_addr_t *>(hport->addrs);

    for (i = 0; i < hport->naddrs; i++) {

        sin6 = (struct sockaddr_in6 *) addr[i].opt.sockaddr;
        addrs6[i].addr6 = sin6->sin6_addr;

        vn = hlv_http_virtual_names(cf, &addr[i]);
        if (vn == (hlv_http_virtual_names_t *) -1) {
            return HLV_ERROR;
        }

        hlv_http_fill_addr_conf(&addrs6[i].conf, &addr[i], vn);
    }

    return HLV_OK;
}


/* the value of every key of a MIME-type list: any non-null pointer */
#define HLV_HTTP_TYPE_PRESENT  ((void *) 4)


// Collects the MIME types of a directive as hash keys, which hlv_http_merge_types() later turns
// into a hash. The field has three states: NULL if nothing was set, -1 if "*" stands for all
// types, otherwise the array. Code that reads it must test for -1 before using it as a pointer.
char *
hlv_http_types_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_array_t     **types;
    hlv_str_t        *value, *default_type;
    hlv_uint_t        i, n, hash;
    hlv_hash_key_t   *type;

    types = (hlv_array_t **) ((char *) conf + cmd->offset);

    // An earlier "*" covers everything already, so further types are passed over.
    if (*types == (hlv_array_t *) -1) {
        return HLV_CONF_OK;
    }

    default_type = static_cast<hlv_str_t *>(cmd->post);

    if (*types == NULL) {
        *types = hlv_array_create(cf->temp_pool, 1, sizeof(hlv_hash_key_t));
        if (*types == NULL) {
            return HLV_CONF_ERROR;
        }

        // The type in cmd->post is put in once, when the list is created, so a directive that
        // names other types does not lose it.
        if (default_type) {
            type = hlv_array_push_type<hlv_hash_key_t>(*types);
            if (type == NULL) {
                return HLV_CONF_ERROR;
            }

            type->key = *default_type;
            type->key_hash = hlv_hash_key(default_type->data,
                                          default_type->len);
            type->value = HLV_HTTP_TYPE_PRESENT;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        // Replaces whatever has been collected so far, and the arguments after it are not looked
        // at.
        if (value[i].len == 1 && value[i].data[0] == '*') {
            *types = (hlv_array_t *) -1;
            return HLV_CONF_OK;
        }

        // Lower-cases the argument in place while hashing it, so "Text/HTML" and "text/html" count
        // as the same type.
        hash = hlv_hash_strlow(value[i].data, value[i].data, value[i].len);
        // hlv_strcmp() below needs an ending zero; the argument must have room for one byte past
        // its length.
        value[i].data[value[i].len] = '\0';

        type = hlv_array_elts<hlv_hash_key_t>(*types);
        for (n = 0; n < (*types)->nelts; n++) {

            if (hlv_strcmp(value[i].data, type[n].key.data) == 0) {
                hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                                   "duplicate MIME type \"%V\"", &value[i]);
                // A repeated type is left out with a warning, since one key in the hash is enough.
                goto next;
            }
        }

        type = hlv_array_push_type<hlv_hash_key_t>(*types);
        if (type == NULL) {
            return HLV_CONF_ERROR;
        }

        type->key = value[i];
        type->key_hash = hash;
        type->value = HLV_HTTP_TYPE_PRESENT;

    next:

        continue;
    }

    return HLV_CONF_OK;
}


// The hash goes to cf->pool, while the keys come from temp_pool. hlv_hash_key takes the bytes as
// they are, so a looked-up type must be in lower case, like the configured ones.
static hlv_int_t
hlv_http_build_types_hash(hlv_conf_t *cf, hlv_array_t *keys, hlv_hash_t *hash)
{
    hlv_hash_init_t  h;

    h.hash = hash;
    h.key = hlv_hash_key;
    h.max_size = 2048;
    h.bucket_size = 64;
    h.name = (char *) "test_types_hash";
    h.pool = cf->pool;
    h.temp_pool = NULL;

    return hlv_hash_init(&h, hlv_array_elts<hlv_hash_key_t>(keys),
                                                            keys->nelts);
}


// Gives a level its hash of types. A list of its own is built and used alone, without adding the
// parent's types; otherwise the parent's hash is shared. If the parent has no list either, the
// default types are stored there first.
char *
hlv_http_merge_types(hlv_conf_t *cf, hlv_array_t **keys, hlv_hash_t *types_hash,
    hlv_array_t **prev_keys, hlv_hash_t *prev_types_hash,
    hlv_str_t *default_types)
{
    if (*keys) {

        // With all types accepted there is nothing to hash; the mark in *keys says enough.
        if (*keys == (hlv_array_t *) -1) {
            return HLV_CONF_OK;
        }

        if (hlv_http_build_types_hash(cf, *keys, types_hash) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        return HLV_CONF_OK;
    }

    // Null buckets mean that the parent's hash has not been built. The first child that inherits
    // it does the work, and later ones copy the finished hash.
    if (prev_types_hash->buckets == NULL) {

        if (*prev_keys == NULL) {

            if (hlv_http_set_default_types(cf, prev_keys, default_types)
                != HLV_OK)
            {
                return HLV_CONF_ERROR;
            }

        } else if (*prev_keys == (hlv_array_t *) -1) {
            *keys = *prev_keys;
            // The mark has been passed down to this level, so its own children will find it too.
            return HLV_CONF_OK;
        }

        if (hlv_http_build_types_hash(cf, *prev_keys, prev_types_hash)
            != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }
    }

    *types_hash = *prev_types_hash;

    return HLV_CONF_OK;

}


// Makes a key list from an array of strings, which must end with an entry of length zero; without
// that entry the loop would run past the array. The strings are not lower-cased here, so they have
// to be given in lower case.
hlv_int_t
hlv_http_set_default_types(hlv_conf_t *cf, hlv_array_t **types,
    hlv_str_t *default_type)
{
    hlv_hash_key_t  *type;

    *types = hlv_array_create(cf->temp_pool, 1, sizeof(hlv_hash_key_t));
    if (*types == NULL) {
        return HLV_ERROR;
    }

    while (default_type->len) {

        type = hlv_array_push_type<hlv_hash_key_t>(*types);
        if (type == NULL) {
            return HLV_ERROR;
        }

        type->key = *default_type;
        type->key_hash = hlv_hash_key(default_type->data,
                                      default_type->len);
        type->value = HLV_HTTP_TYPE_PRESENT;

        default_type++;
    }

    return HLV_OK;
}
