#ifndef HLV_SHMEM_H_INCLUDED_
#define HLV_SHMEM_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_shmem.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    u_char      *addr;
    size_t       size;
    hlv_str_t    name;
    hlv_log_t   *log;
    hlv_uint_t   exists;   /* never set: anonymous mappings are always new */
} hlv_shm_t;

hlv_int_t hlv_shm_alloc(hlv_shm_t *shm);
void hlv_shm_free(hlv_shm_t *shm);

HLV_C_END

#endif /* HLV_SHMEM_H_INCLUDED_ */
