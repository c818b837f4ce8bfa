#ifndef HLV_CRYPT_H_INCLUDED_
#define HLV_CRYPT_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_crypt.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/*
 * Hashes the password `key` the way the stored value `salt` was made (the
 * stored value names the scheme and carries the salt); the result, in the
 * stored value's own form, is a NUL-terminated string from `pool`.
 */
hlv_int_t hlv_crypt(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);
hlv_int_t hlv_libc_crypt(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);
u_char *hlv_crypt_to64(u_char *p, uint32_t v, size_t n);

HLV_C_END

#endif /* HLV_CRYPT_H_INCLUDED_ */
