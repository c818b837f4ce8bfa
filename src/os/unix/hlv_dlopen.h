#ifndef HLV_DLOPEN_H_INCLUDED_
#define HLV_DLOPEN_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_dlopen.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* a loaded module is resolved at once and lends its symbols to later ones */
#define hlv_dlopen(path)           dlopen((char *) path, RTLD_NOW | RTLD_GLOBAL)
#define hlv_dlopen_n               "dlopen()"

#define hlv_dlsym(handle, symbol)  dlsym(handle, symbol)
#define hlv_dlsym_n                "dlsym()"

#define hlv_dlclose(handle)        dlclose(handle)
#define hlv_dlclose_n              "dlclose()"

char *hlv_dlerror(void);

HLV_C_END

#endif /* HLV_DLOPEN_H_INCLUDED_ */
