#ifndef HLV_SHMTX_H_INCLUDED_
#define HLV_SHMTX_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_shmtx.h>"
#include <the build stops at the error above>
#endif

#include <type_traits>

HLV_C_BEGIN

/* the words every process sees: in a zone's slab pool or the shared area */
typedef struct {
    hlv_atomic_t   lock;   /* 0 free, else the holder's pid */
    hlv_atomic_t   wait;   /* processes about to sleep on the semaphore */
} hlv_shmtx_sh_t;


typedef struct {
    hlv_atomic_t  *lock;
    hlv_atomic_t  *wait;
    hlv_uint_t     semaphore;
    sem_t          sem;
    hlv_uint_t     spin;   /* all ones before creation: no semaphore */
} hlv_shmtx_t;


#define HLV_SHMTX_SPIN    2048
#define HLV_SHMTX_NO_SEM  ((hlv_uint_t) -1)

#define HLV_RWLOCK_SPIN   2048
#define HLV_RWLOCK_WLOCK  ((hlv_atomic_uint_t) -1)


hlv_int_t hlv_shmtx_create(hlv_shmtx_t *mtx, hlv_shmtx_sh_t *addr,
    u_char *name);
void hlv_shmtx_destroy(hlv_shmtx_t *mtx);
hlv_uint_t hlv_shmtx_trylock(hlv_shmtx_t *mtx);
void hlv_shmtx_lock(hlv_shmtx_t *mtx);
void hlv_shmtx_unlock(hlv_shmtx_t *mtx);
hlv_uint_t hlv_shmtx_force_unlock(hlv_shmtx_t *mtx, hlv_pid_t pid);

void hlv_spinlock(hlv_atomic_t *lock, hlv_atomic_int_t value, hlv_uint_t spin);

void hlv_rwlock_wlock(hlv_atomic_t *lock);
void hlv_rwlock_rlock(hlv_atomic_t *lock);
void hlv_rwlock_unlock(hlv_atomic_t *lock);
void hlv_rwlock_downgrade(hlv_atomic_t *lock);

HLV_C_END


/* shared between processes: the layout must not depend on who maps it */
static_assert(std::is_standard_layout_v<hlv_shmtx_sh_t>);
static_assert(sizeof(hlv_atomic_t) == sizeof(void *));
static_assert(offsetof(hlv_shmtx_sh_t, lock) == 0);
static_assert(offsetof(hlv_shmtx_sh_t, wait) == sizeof(hlv_atomic_t));
static_assert(sizeof(hlv_shmtx_sh_t) == 2 * sizeof(hlv_atomic_t));
/* the accept mutex words fill the first 128-byte line of the shared area */
static_assert(sizeof(hlv_shmtx_sh_t) <= 128);
/* the semaphore is shared through the mutex itself, inside a zone */
static_assert(std::is_standard_layout_v<hlv_shmtx_t>);

#endif /* HLV_SHMTX_H_INCLUDED_ */
