/*
 * Hashes a password under the scheme that a stored value names, giving a string that can be
 * compared with that value. hlv_crypt() matches the value's prefix against a table and calls the
 * handler found there, or hlv_libc_crypt() when none matches. The handlers skip their own prefix
 * without checking it again, so they rely on that dispatch. Results are allocated from the
 * caller's pool, and the handlers for the prefixed schemes share hlv_crypt_alloc() to write the
 * prefix and reserve the rest.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <crypt.h>


static hlv_int_t hlv_crypt_apr1(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);
static hlv_int_t hlv_crypt_plain(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);
static hlv_int_t hlv_crypt_ssha(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);
static hlv_int_t hlv_crypt_sha(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);


typedef hlv_int_t (*hlv_crypt_pt)(hlv_pool_t *pool, u_char *key,
    u_char *salt, u_char **encrypted);

// The prefix is compared over its own length only, so whatever follows it in the stored value,
// such as a salt or digest, does not affect the choice.
struct hlv_crypt_scheme_t {
    hlv_str_t     prefix;
    hlv_crypt_pt  handler;
};

/* tried in order; a stored value that none names goes to the C library */
static hlv_crypt_scheme_t  hlv_crypt_schemes[] = {
    { hlv_string("$apr1$"), hlv_crypt_apr1 },
    { hlv_string("{PLAIN}"), hlv_crypt_plain },
    { hlv_string("{SSHA}"), hlv_crypt_ssha },
    { hlv_string("{SHA}"), hlv_crypt_sha },
};


hlv_int_t
hlv_crypt(hlv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    for (hlv_crypt_scheme_t &s : hlv_crypt_schemes) {
        if (hlv_strncmp(salt, s.prefix.data, s.prefix.len) == 0) {
            return s.handler(pool, key, salt, encrypted);
        }
    }

    return hlv_libc_crypt(pool, key, salt, encrypted);
}


// Writes n characters of 6 bits each, lowest bits first, and returns the position after them; no
// NUL is added. This is not base64: the alphabet and bit order differ. For v = 1 and n = 2 the
// output is "/.", index 1 and then index 0.
u_char *
hlv_crypt_to64(u_char *p, uint32_t v, size_t n)
{
    static constexpr u_char  itoa64[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

    while (n--) {
        *p++ = itoa64[v & 0x3f];
        v >>= 6;
    }

    return p;
}


/* a NUL-terminated pool string of `prefix` and `len` more bytes of room */
static u_char *
hlv_crypt_alloc(hlv_pool_t *pool, hlv_str_t *prefix, size_t len,
    u_char **encrypted)
{
    *encrypted = (u_char *) hlv_pnalloc(pool, prefix->len + len + 1);
    // *encrypted is already NULL here, so on a failed allocation the caller's pointer does not
    // keep an earlier value.
    if (*encrypted == NULL) {
        return NULL;
    }

    return hlv_cpymem(*encrypted, prefix->data, prefix->len);
}


static hlv_int_t
hlv_crypt_apr1(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    size_t      n, keylen, saltlen;
    uint32_t    i;
    u_char     *p, *last, final[16];
    hlv_md5_t   md5, ctx1;

    static hlv_str_t  magic = hlv_string("$apr1$");

    keylen = hlv_strlen(key);

    salt += magic.len;

    // The salt ends at '$', at the end of the string or after 8 characters, whichever is first, so
    // a full stored value can be passed and its old hash is not read as salt.
    last = salt + 8;
    for (p = salt; *p && *p != '$' && p < last; p++) { /* void */ }

    saltlen = p - salt;

    hlv_md5_init(&md5);
    hlv_md5_update(&md5, key, keylen);
    hlv_md5_update(&md5, magic.data, magic.len);
    hlv_md5_update(&md5, salt, saltlen);

    // A second digest of key, salt, key is mixed into the first one below, as many bytes of it as
    // the key is long.
    hlv_md5_init(&ctx1);
    hlv_md5_update(&ctx1, key, keylen);
    hlv_md5_update(&ctx1, salt, saltlen);
    hlv_md5_update(&ctx1, key, keylen);
    hlv_md5_final(final, &ctx1);

    // A key of 20 bytes adds 16 bytes of the digest and then 4; an empty key adds none.
    for (n = keylen; n > 0; n -= hlv_min(n, (size_t) 16)) {
        hlv_md5_update(&md5, final, hlv_min(n, (size_t) 16));
    }

    // The loop below feeds final[0] as a zero byte, so the digest must be cleared first or the
    // hash would not match other implementations of the scheme.
    hlv_memzero(final, sizeof(final));

    // One byte per bit of the key length, lowest bit first: length 5 (binary 101) adds a zero
    // byte, key[0], and a zero byte. With an empty key the loop does not run.
    for (i = (uint32_t) keylen; i; i >>= 1) {
        if (i & 1) {
            hlv_md5_update(&md5, final, 1);

        } else {
            hlv_md5_update(&md5, key, 1);
        }
    }

    hlv_md5_final(final, &md5);

    /* the rounds are there only to make guessing slower */

    for (i = 0; i < 1000; i++) {
        hlv_md5_init(&ctx1);

        if (i & 1) {
            hlv_md5_update(&ctx1, key, keylen);

        } else {
            hlv_md5_update(&ctx1, final, 16);
        }

        // Round 0 hashes the digest and the key; round 1 hashes key, salt, key, digest. The order
        // of these updates is part of the scheme, and changing it makes stored hashes stop
        // matching.
        if (i % 3) {
            hlv_md5_update(&ctx1, salt, saltlen);
        }

        if (i % 7) {
            hlv_md5_update(&ctx1, key, keylen);
        }

        if (i & 1) {
            hlv_md5_update(&ctx1, final, 16);

        } else {
            hlv_md5_update(&ctx1, key, keylen);
        }

        hlv_md5_final(final, &ctx1);
    }

    // The 16 digest bytes take 22 characters: five groups of 3 bytes give 4 each, and the last
    // byte gives 2. With an 8-character salt the string is 6 + 8 + 1 + 22 = 37 bytes and a NUL.
    p = hlv_crypt_alloc(pool, &magic, saltlen + 1 + 22, encrypted);
    if (p == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(p, salt, saltlen);
    *p++ = '$';

    // The bytes are interleaved in the order the scheme fixes, not taken in sequence. They promote
    // to int before the shift, so nothing is lost above 8 bits.
    p = hlv_crypt_to64(p, (final[0] << 16) | (final[6] << 8) | final[12], 4);
    p = hlv_crypt_to64(p, (final[1] << 16) | (final[7] << 8) | final[13], 4);
    p = hlv_crypt_to64(p, (final[2] << 16) | (final[8] << 8) | final[14], 4);
    p = hlv_crypt_to64(p, (final[3] << 16) | (final[9] << 8) | final[15], 4);
    p = hlv_crypt_to64(p, (final[4] << 16) | (final[10] << 8) | final[5], 4);
    p = hlv_crypt_to64(p, final[11], 2);
    *p = '\0';

    return HLV_OK;
}


// The stored value is not needed: the result is the prefix and the key itself, which equals the
// stored value when the passwords are equal.
static hlv_int_t
hlv_crypt_plain(hlv_pool_t *pool, u_char *key, u_char *, u_char **encrypted)
{
    size_t     len;
    u_char    *p;

    static hlv_str_t  prefix = hlv_string("{PLAIN}");

    len = hlv_strlen(key);

    p = hlv_crypt_alloc(pool, &prefix, len, encrypted);
    if (p == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(p, key, len);
    *p = '\0';

    return HLV_OK;
}


static hlv_int_t
hlv_crypt_ssha(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    u_char     *p;
    hlv_str_t   encoded, decoded;
    hlv_sha1_t  sha1;

    static hlv_str_t  prefix = hlv_string("{SSHA}");

    encoded.data = salt + prefix.len;
    encoded.len = hlv_strlen(encoded.data);

    /* room for the digest even when the stored value is too short for it */
    decoded.data = (u_char *) hlv_pnalloc(pool,
                       hlv_max(hlv_base64_decoded_length(encoded.len),
                               (size_t) 20));
    if (decoded.data == NULL) {
        return HLV_ERROR;
    }

    // A value that does not decode or is shorter than a SHA-1 digest is treated as having no salt.
    // The length of 20 then makes the salt update below take zero bytes, so the undecoded buffer
    // is not read.
    if (hlv_decode_base64(&decoded, &encoded) != HLV_OK || decoded.len < 20) {
        decoded.len = 20;
    }

    /* the salt is what follows the digest */

    hlv_sha1_init(&sha1);
    hlv_sha1_update(&sha1, key, hlv_strlen(key));
    hlv_sha1_update(&sha1, decoded.data + 20, decoded.len - 20);
    // The new digest overwrites the stored one in place, leaving the salt after it, so the buffer
    // can be encoded whole. With a 4-byte salt 24 bytes become 32 characters.
    hlv_sha1_final(decoded.data, &sha1);

    p = hlv_crypt_alloc(pool, &prefix, hlv_base64_encoded_length(decoded.len),
                        encrypted);
    if (p == NULL) {
        return HLV_ERROR;
    }

    encoded.data = p;
    hlv_encode_base64(&encoded, &decoded);
    encoded.data[encoded.len] = '\0';

    return HLV_OK;
}


static hlv_int_t
hlv_crypt_sha(hlv_pool_t *pool, u_char *key, u_char *, u_char **encrypted)
{
    u_char     *p, digest[20];
    hlv_str_t   encoded, decoded;
    hlv_sha1_t  sha1;

    static hlv_str_t  prefix = hlv_string("{SHA}");

    hlv_sha1_init(&sha1);
    hlv_sha1_update(&sha1, key, hlv_strlen(key));
    hlv_sha1_final(digest, &sha1);

    // A 20-byte digest encodes to 28 characters, so the string takes 5 + 28 bytes and a NUL.
    p = hlv_crypt_alloc(pool, &prefix, hlv_base64_encoded_length(20),
                        encrypted);
    if (p == NULL) {
        return HLV_ERROR;
    }

    decoded.data = digest;
    decoded.len = sizeof(digest);
    encoded.data = p;
    hlv_encode_base64(&encoded, &decoded);
    encoded.data[encoded.len] = '\0';

    return HLV_OK;
}


hlv_int_t
hlv_libc_crypt(hlv_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    char               *value;
    size_t              len;
    struct crypt_data   cd;

    // crypt_r() requires its state to be cleared before first use; keeping it on the stack avoids
    // the static buffer that crypt() shares between calls.
    hlv_memzero(&cd, sizeof(struct crypt_data));

    value = crypt_r((char *) key, (char *) salt, &cd);

    if (value == NULL) {
        hlv_log_error(HLV_LOG_CRIT, pool->log, hlv_errno, "crypt_r() failed");
        return HLV_ERROR;
    }

    // The value may point into cd, which ends with this function, so it is copied to the pool
    // together with its NUL.
    len = hlv_strlen(value) + 1;

    *encrypted = (u_char *) hlv_pnalloc(pool, len);
    if (*encrypted == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(*encrypted, value, len);

    return HLV_OK;
}
