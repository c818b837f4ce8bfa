#include <hlv_config.h>
#include <hlv_core.h>


/*
 * Anonymous shared mappings are inherited by forked children at the same
 * address, so pointers inside a zone are valid in every process.
 */

hlv_int_t
hlv_shm_alloc(hlv_shm_t *shm)
{
    void  *p;

    p = mmap(NULL, shm->size, PROT_READ|PROT_WRITE, MAP_ANON|MAP_SHARED, -1, 0);

    if (p == MAP_FAILED) {
        hlv_log_error(HLV_LOG_ALERT, shm->log, hlv_errno,
                      "mmap(MAP_ANON|MAP_SHARED, %uz) failed", shm->size);
        shm->addr = NULL;
        return HLV_ERROR;
    }

    shm->addr = (u_char *) p;

    return HLV_OK;
}


void
hlv_shm_free(hlv_shm_t *shm)
{
    if (munmap((void *) shm->addr, shm->size) == -1) {
        hlv_log_error(HLV_LOG_ALERT, shm->log, hlv_errno,
                      "munmap(%p, %uz) failed", shm->addr, shm->size);
    }
}
