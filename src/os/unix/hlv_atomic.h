/*
 * Builds 64-bit atomic operations and a one-word try-lock on the compiler's __sync builtins; a
 * lock word of 0 is free and 1 is held.
 */
#ifndef HLV_ATOMIC_H_INCLUDED_
#define HLV_ATOMIC_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_atomic.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef int64_t                     hlv_atomic_int_t;
typedef uint64_t                    hlv_atomic_uint_t;
typedef volatile hlv_atomic_uint_t  hlv_atomic_t;

/* Room for the longest decimal value, sign included: 20 characters, without the terminating zero. */
#define HLV_ATOMIC_T_LEN            (sizeof("-9223372036854775808") - 1)

static inline hlv_atomic_uint_t
hlv_atomic_cmp_set(hlv_atomic_t *lock, hlv_atomic_uint_t old,
    hlv_atomic_uint_t set)
{
    return __sync_bool_compare_and_swap(lock, old, set);
}

/* Returns the value from before the addition. */
static inline hlv_atomic_int_t
hlv_atomic_fetch_add(hlv_atomic_t *value, hlv_atomic_int_t add)
{
    return (hlv_atomic_int_t) __sync_fetch_and_add(value, add);
}

#define hlv_memory_barrier()        __sync_synchronize()
#define hlv_cpu_pause()             __asm__ ("pause")

/* The plain read skips the costlier compare-and-swap when the lock is visibly held; only the swap
   decides who gets it. */
#define hlv_trylock(lock)  (*(lock) == 0 && hlv_atomic_cmp_set(lock, 0, 1))
#define hlv_unlock(lock)    *(lock) = 0

HLV_C_END

#endif /* HLV_ATOMIC_H_INCLUDED_ */
