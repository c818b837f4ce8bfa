#ifndef HLV_DLOPEN_H_INCLUDED_
#define HLV_DLOPEN_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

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
