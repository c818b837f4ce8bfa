#ifndef HLV_HTTP_CONFIG_H_INCLUDED_
#define HLV_HTTP_CONFIG_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_config.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* the configuration arrays of one level, indexed by a module's ctx_index */
struct hlv_http_conf_ctx_s {
    void        **main_conf;
    void        **srv_conf;
    void        **loc_conf;
};


typedef struct {
    /* the http block, before its contents are parsed; HLV_OK or HLV_ERROR */
    hlv_int_t   (*preconfiguration)(hlv_conf_t *cf) = nullptr;
    /*
     * the http block, after merging and the location trees: phase
     * handlers, filters and variables are registered here
     */
    hlv_int_t   (*postconfiguration)(hlv_conf_t *cf) = nullptr;

    /* once per http block; null fails the block */
    void       *(*create_main_conf)(hlv_conf_t *cf) = nullptr;
    /* after the block is parsed; null, an error marker or a message */
    char       *(*init_main_conf)(hlv_conf_t *cf, void *conf) = nullptr;

    /* for the http block and every server; null fails */
    void       *(*create_srv_conf)(hlv_conf_t *cf) = nullptr;
    /* once per server, with the http level as parent */
    char       *(*merge_srv_conf)(hlv_conf_t *cf, void *prev, void *conf)
                    = nullptr;

    /* for every level that has location settings; null fails */
    void       *(*create_loc_conf)(hlv_conf_t *cf) = nullptr;
    /* downwards through servers and locations */
    char       *(*merge_loc_conf)(hlv_conf_t *cf, void *prev, void *conf)
                    = nullptr;
} hlv_http_module_t;


#define HLV_HTTP_MODULE           0x50545448   /* "HTTP" */

#define HLV_HTTP_MAIN_CONF        0x02000000
#define HLV_HTTP_SRV_CONF         0x04000000
#define HLV_HTTP_LOC_CONF         0x08000000
#define HLV_HTTP_UPS_CONF         0x10000000
#define HLV_HTTP_SIF_CONF         0x20000000
#define HLV_HTTP_LIF_CONF         0x40000000
#define HLV_HTTP_LMT_CONF         0x80000000


#define HLV_HTTP_MAIN_CONF_OFFSET  offsetof(hlv_http_conf_ctx_t, main_conf)
#define HLV_HTTP_SRV_CONF_OFFSET   offsetof(hlv_http_conf_ctx_t, srv_conf)
#define HLV_HTTP_LOC_CONF_OFFSET   offsetof(hlv_http_conf_ctx_t, loc_conf)


extern hlv_uint_t    hlv_http_max_module;

HLV_C_END


/* a module's structure at each level of a configuration context */

template <typename T>
static inline T *
hlv_http_conf_ctx_main_conf(hlv_http_conf_ctx_t *ctx, hlv_module_t &module)
{
    return static_cast<T *>(ctx->main_conf[module.ctx_index]);
}

template <typename T>
static inline T *
hlv_http_conf_ctx_srv_conf(hlv_http_conf_ctx_t *ctx, hlv_module_t &module)
{
    return static_cast<T *>(ctx->srv_conf[module.ctx_index]);
}

template <typename T>
static inline T *
hlv_http_conf_ctx_loc_conf(hlv_http_conf_ctx_t *ctx, hlv_module_t &module)
{
    return static_cast<T *>(ctx->loc_conf[module.ctx_index]);
}

/* the same, for the context a directive is read in */

template <typename T>
static inline T *
hlv_http_conf_get_module_main_conf(hlv_conf_t *cf, hlv_module_t &module)
{
    return hlv_http_conf_ctx_main_conf<T>(
               static_cast<hlv_http_conf_ctx_t *>(cf->ctx), module);
}

template <typename T>
static inline T *
hlv_http_conf_get_module_srv_conf(hlv_conf_t *cf, hlv_module_t &module)
{
    return hlv_http_conf_ctx_srv_conf<T>(
               static_cast<hlv_http_conf_ctx_t *>(cf->ctx), module);
}

template <typename T>
static inline T *
hlv_http_conf_get_module_loc_conf(hlv_conf_t *cf, hlv_module_t &module)
{
    return hlv_http_conf_ctx_loc_conf<T>(
               static_cast<hlv_http_conf_ctx_t *>(cf->ctx), module);
}

/* the main structure of a module in the cycle's http block, or null */
template <typename T>
static inline T *
hlv_http_cycle_get_module_main_conf(hlv_cycle_t *cycle, hlv_module_t &module)
{
    auto  *ctx = reinterpret_cast<hlv_http_conf_ctx_t *>(
                     cycle->conf_ctx[hlv_http_module.index]);
    return ctx ? hlv_http_conf_ctx_main_conf<T>(ctx, module) : nullptr;
}

#endif /* HLV_HTTP_CONFIG_H_INCLUDED_ */
