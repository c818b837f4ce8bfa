/*
 * Builds hash tables of names that stay fixed once built, and looks names up in them, including
 * wildcards such as "*.b.c" and "a.b.*". hlv_hash_add_key collects the keys, refuses duplicates
 * and puts the labels of a wildcard into lookup order. The caller sorts the wildcard arrays and
 * gives them to hlv_hash_wildcard_init, and the exact keys to hlv_hash_init. A wildcard table is a
 * tree with one table per label, where the low two bits of a value tell data from a deeper table.
 * hlv_hash_find_combined tries exact names first, then leading and trailing wildcards.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/* the value pointer, the length and the name padded to the pointer size */
#define HLV_HASH_ELT_SIZE(name)                                               \
    (sizeof(void *) + hlv_align((name)->key.len + 2, sizeof(void *)))

/* a bucket may not grow beyond what its u_short counter can hold */
#define HLV_HASH_MAX_BUCKET  (65536 - hlv_cacheline_size)


// Elements lie one behind another in a bucket, and the next starts at the first pointer-aligned
// address after the name. This must agree with HLV_HASH_ELT_SIZE, by which they were laid out:
// with 8-byte pointers a 5-byte name takes 8 + 8 = 16 bytes.
static inline hlv_hash_elt_t *
hlv_hash_elt_next(hlv_hash_elt_t *elt)
{
    return (hlv_hash_elt_t *) hlv_align_ptr(&elt->name[0] + elt->len,
                                            sizeof(void *));
}


// Walks one bucket up to the null value that ends it. A key stored with a null value would
// therefore hide the elements behind it. The table holds names in lower case and compares bytes,
// so name must be in lower case and key must be its hash. hash->size must not be 0.
void *
hlv_hash_find(hlv_hash_t *hash, hlv_uint_t key, u_char *name, size_t len)
{
    hlv_hash_elt_t  *elt;

    elt = hash->buckets[key % hash->size];

    // A bucket without elements was given no memory.
    if (elt == NULL) {
        return NULL;
    }

    for ( /* void */ ; elt->value; elt = hlv_hash_elt_next(elt)) {

        if (len == (size_t) elt->len
            && hlv_memcmp(name, elt->name, len) == 0)
        {
            return elt->value;
        }
    }

    return NULL;
}


/* the low two bits of a wildcard table's value */
#define HLV_HASH_WC_SUBDOMAINS_ONLY  1
// Set if the value points to a deeper table instead of data. The two bits can be borrowed because
// the pointers are aligned to 4 bytes or more, which is thus a rule for the values given to
// hlv_hash_wildcard_init.
#define HLV_HASH_WC_NESTED           2

// Clears the two flag bits; hlv_hash_find_wc_head uses it for flagged data pointers as well as for
// tables.
static inline hlv_hash_wildcard_t *
hlv_hash_wc_nested(void *value)
{
    return (hlv_hash_wildcard_t *) ((uintptr_t) value & (uintptr_t) ~3);
}


// Matches name from its last label to its first, one table per label. With the key "*.b.c", the
// name "a.b.c" goes through c to a nested table, where b yields the data because "a." is still
// left over. For "b.c" nothing is left over at b, and the flag on the value makes the result null.
// Where a label is unknown, hwc->value answers: the data of a shorter wildcard that ends at this
// table.
void *
hlv_hash_find_wc_head(hlv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void        *value;
    hlv_uint_t   i, n, key;

    /* the last label of "a.b.c" is looked up first */

    n = len;

    while (n) {
        if (name[n - 1] == '.') {
            break;
        }

        n--;
    }

    // The hash of this label alone; it has to be the same function as the hinit->key the table was
    // built with.
    key = 0;

    for (i = n; i < len; i++) {
        key = hlv_hash(key, name[i]);
    }

    value = hlv_hash_find(&hwc->hash, key, &name[n], len - n);

    if (value == NULL) {
        return hwc->value;
    }

    if ((uintptr_t) value & HLV_HASH_WC_NESTED) {

        if (n == 0) {

            /* the name itself, served unless the key was "*.b.c" */

            if ((uintptr_t) value & HLV_HASH_WC_SUBDOMAINS_ONLY) {
                return NULL;
            }

            return hlv_hash_wc_nested(value)->value;
        }

        hwc = hlv_hash_wc_nested(value);

        // n - 1 leaves out the dot before the label: for "a.b.c" n is 4 and the search goes on
        // with "a.b".
        value = hlv_hash_find_wc_head(hwc, name, n - 1);

        if (value) {
            return value;
        }

        // The deeper table had no answer, so the shorter wildcard applies. With "*.c" and "*.b.c",
        // the name "b.c" is refused by the second and gets the data of the first.
        return hwc->value;
    }

    if ((uintptr_t) value & HLV_HASH_WC_SUBDOMAINS_ONLY) {

        if (n == 0) {
            return NULL;
        }

        return hlv_hash_wc_nested(value);
    }

    return value;
}


// The counterpart for trailing wildcards, taking the labels from the front: with "a.b.*" the name
// "a.b.c" passes a, then b, and gets the data there. A rest without a dot gives null, since the
// "*" must stand for at least one more label; "a.b" does not match this key.
void *
hlv_hash_find_wc_tail(hlv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void        *value;
    hlv_uint_t   i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        if (name[i] == '.') {
            break;
        }

        key = hlv_hash(key, name[i]);
    }

    if (i == len) {
        return NULL;
    }

    value = hlv_hash_find(&hwc->hash, key, name, i);

    if (value == NULL) {
        return hwc->value;
    }

    if ((uintptr_t) value & HLV_HASH_WC_NESTED) {
        i++;

        hwc = hlv_hash_wc_nested(value);

        value = hlv_hash_find_wc_tail(hwc, &name[i], len - i);

        if (value) {
            return value;
        }

        return hwc->value;
    }

    return value;
}


// key is the hash of the whole name and serves the exact table; the wildcard lookups hash label by
// label. A table with null buckets was not built and is passed over. Null means that nothing
// matched.
void *
hlv_hash_find_combined(hlv_hash_combined_t *hash, hlv_uint_t key,
    u_char *name, size_t len)
{
    void  *value;

    if (hash->hash.buckets) {
        value = hlv_hash_find(&hash->hash, key, name, len);

        if (value) {
            return value;
        }
    }

    // An empty name can be an exact key but has no label to match a wildcard with.
    if (len == 0) {
        return NULL;
    }

    if (hash->wc_head && hash->wc_head->hash.buckets) {
        value = hlv_hash_find_wc_head(hash->wc_head, name, len);

        if (value) {
            return value;
        }
    }

    if (hash->wc_tail && hash->wc_tail->hash.buckets) {
        value = hlv_hash_find_wc_tail(hash->wc_tail, name, len);

        if (value) {
            return value;
        }
    }

    return NULL;
}


// Looks for a number of buckets that keeps them within bucket_size, counting up from an estimate,
// then lays out the elements in one block. Entries with a null key.data are skipped in the passes
// over names. Names are copied in lower case, values are stored as plain pointers. Duplicates are
// not detected: hlv_hash_find would return the first of them.
hlv_int_t
hlv_hash_init(hlv_hash_init_t *hinit, hlv_hash_key_t *names, hlv_uint_t nelts)
{
    u_char          *elts;
    size_t           len;
    u_short         *test;
    hlv_uint_t       i, n, key, size, start, bucket_size;
    hlv_hash_elt_t  *elt, **buckets;

    if (hinit->max_size == 0) {
        hlv_log_error(HLV_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, you should "
                      "increase %s_max_size: %i",
                      hinit->name, hinit->name, hinit->max_size);
        return HLV_ERROR;
    }

    if (hinit->bucket_size > HLV_HASH_MAX_BUCKET) {
        hlv_log_error(HLV_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, too large "
                      "%s_bucket_size: %i",
                      hinit->name, hinit->name, hinit->bucket_size);
        return HLV_ERROR;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        // One element and the terminator must fit, or no number of buckets could help: with 8-byte
        // pointers a 5-byte name needs 16 + 8 = 24.
        if (hinit->bucket_size < HLV_HASH_ELT_SIZE(&names[n]) + sizeof(void *))
        {
            hlv_log_error(HLV_LOG_EMERG, hinit->pool->log, 0,
                          "could not build %s, you should "
                          "increase %s_bucket_size: %i",
                          hinit->name, hinit->name, hinit->bucket_size);
            return HLV_ERROR;
        }
    }

    test = (u_short *) hlv_alloc(hinit->max_size * sizeof(u_short),
                                 hinit->pool->log);
    if (test == NULL) {
        return HLV_ERROR;
    }

    /* each bucket keeps room for its terminating null value pointer */

    bucket_size = hinit->bucket_size - sizeof(void *);

    /*
     * what a uniform spread of elements of two pointers each would need;
     * a bucket too small for one element is only possible without keys
     */

    n = bucket_size / (2 * sizeof(void *));
    // With 8-byte pointers and a bucket_size of 64, the usable 56 bytes hold 3 elements of 16, so
    // 300 keys start the search at 100 buckets.
    start = n ? nelts / n : 1;
    start = start ? start : 1;

    // With a high limit and many keys for it, trying sizes from the bottom would take long. The
    // search starts 1000 below the limit instead: a max_size of 20000 with 1000 keys starts at
    // 19000.
    if (hinit->max_size > 10000 && nelts && hinit->max_size / nelts < 100) {
        start = hinit->max_size - 1000;
    }

    for (size = start; size <= hinit->max_size; size++) {

        hlv_memzero(test, size * sizeof(u_short));

        for (n = 0; n < nelts; n++) {
            if (names[n].key.data == NULL) {
                continue;
            }

            key = names[n].key_hash % size;
            len = test[key] + HLV_HASH_ELT_SIZE(&names[n]);

            // One overfull bucket rules this size out.
            if (len > bucket_size) {
                goto next;
            }

            test[key] = (u_short) len;
        }

        goto found;

    next:

        continue;
    }

    // No size kept to bucket_size. That is a goal and not a condition, so the table is built with
    // max_size buckets, some of them longer than asked for.
    size = hinit->max_size;

    hlv_log_error(HLV_LOG_WARN, hinit->pool->log, 0,
                  "could not build optimal %s, you should increase "
                  "either %s_max_size: %i or %s_bucket_size: %i; "
                  "ignoring %s_bucket_size",
                  hinit->name, hinit->name, hinit->max_size,
                  hinit->name, hinit->bucket_size, hinit->name);

found:

    // From here the counts include the terminator; one still equal to sizeof(void *) later on
    // marks an empty bucket.
    for (i = 0; i < size; i++) {
        test[i] = sizeof(void *);
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        key = names[n].key_hash % size;
        len = test[key] + HLV_HASH_ELT_SIZE(&names[n]);

        // This limit is stricter than the u_short alone would need, because the rounding below may
        // add most of a cache line and the result must still fit.
        if (len > HLV_HASH_MAX_BUCKET) {
            hlv_log_error(HLV_LOG_EMERG, hinit->pool->log, 0,
                          "could not build %s, you should "
                          "increase %s_max_size: %i",
                          hinit->name, hinit->name, hinit->max_size);
            hlv_free(test);
            return HLV_ERROR;
        }

        test[key] = (u_short) len;
    }

    len = 0;

    for (i = 0; i < size; i++) {
        if (test[i] == sizeof(void *)) {
            continue;
        }

        // Whole cache lines, so that the next bucket starts on a line boundary too.
        test[i] = (u_short) (hlv_align(test[i], hlv_cacheline_size));

        len += test[i];
    }

    if (hinit->hash == NULL) {

        /* a nested wildcard level: the table goes with its wildcard value */

        hinit->hash = (hlv_hash_t *) hlv_pcalloc(hinit->pool,
                          sizeof(hlv_hash_wildcard_t)
                          + size * sizeof(hlv_hash_elt_t *));
        if (hinit->hash == NULL) {
            hlv_free(test);
            return HLV_ERROR;
        }

        // The bucket array follows the wildcard record in the same zeroed block.
        // hlv_hash_wildcard_init casts hinit->hash back to that type, so the record must have the
        // table as its first member.
        buckets = (hlv_hash_elt_t **)
                      ((u_char *) hinit->hash + sizeof(hlv_hash_wildcard_t));

    } else {
        buckets = hlv_pcalloc_type<hlv_hash_elt_t *>(hinit->pool, size);
        if (buckets == NULL) {
            hlv_free(test);
            return HLV_ERROR;
        }
    }

    // The additional line is what aligning the start of the block may use up.
    elts = hlv_palloc_type<u_char>(hinit->pool, len + hlv_cacheline_size);
    if (elts == NULL) {
        hlv_free(test);
        return HLV_ERROR;
    }

    elts = hlv_align_ptr(elts, hlv_cacheline_size);

    for (i = 0; i < size; i++) {
        if (test[i] == sizeof(void *)) {
            continue;
        }

        buckets[i] = (hlv_hash_elt_t *) elts;
        elts += test[i];
    }

    // test changes its meaning: from now on it is the offset at which the next element of a bucket
    // goes.
    for (i = 0; i < size; i++) {
        test[i] = 0;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        key = names[n].key_hash % size;
        elt = (hlv_hash_elt_t *) ((u_char *) buckets[key] + test[key]);

        elt->value = names[n].value;
        elt->len = (u_short) names[n].key.len;

        // Stored in lower case, so key_hash must come from the lower-case name too; otherwise the
        // element sits in a bucket where a lookup does not search.
        hlv_strlow(elt->name, names[n].key.data, names[n].key.len);

        test[key] = (u_short) (test[key] + HLV_HASH_ELT_SIZE(&names[n]));
    }

    for (i = 0; i < size; i++) {
        if (buckets[i] == NULL) {
            continue;
        }

        // test[i] is now the end of the last element, and the terminator takes the room counted
        // for it above.
        elt = (hlv_hash_elt_t *) ((u_char *) buckets[i] + test[i]);

        elt->value = NULL;
    }

    hlv_free(test);

    hinit->hash->buckets = buckets;
    hinit->hash->size = size;

    return HLV_OK;
}


// Builds a table of the first labels and calls itself for what follows them. Names sharing a first
// label must be adjacent, with their labels in lookup order. A final dot marks a key that covers
// subdomains but not the name itself. "c.b.", made from "*.b.c", yields the entry c pointing to a
// nested table, with both flags, and in that table b with the data pointer and
// HLV_HASH_WC_SUBDOMAINS_ONLY. The work arrays come from temp_pool.
hlv_int_t
hlv_hash_wildcard_init(hlv_hash_init_t *hinit, hlv_hash_key_t *names,
    hlv_uint_t nelts)
{
    size_t                len, dot_len;
    hlv_uint_t            i, n, dot;
    hlv_array_t           curr_names, next_names;
    hlv_hash_key_t       *name, *next_name;
    hlv_hash_init_t       h;
    hlv_hash_wildcard_t  *wdc;

    if (hlv_array_init(&curr_names, hinit->temp_pool, nelts,
                       sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_array_init(&next_names, hinit->temp_pool, nelts,
                       sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // A pass takes one group of keys with the same first label; i ends at the first key of the
    // next group.
    for (n = 0; n < nelts; n = i) {

        dot = 0;

        for (len = 0; len < names[n].key.len; len++) {
            if (names[n].key.data[len] == '.') {
                dot = 1;
                break;
            }
        }

        name = hlv_array_push_type<hlv_hash_key_t>(&curr_names);
        if (name == NULL) {
            return HLV_ERROR;
        }

        name->key.len = len;
        name->key.data = names[n].key.data;
        name->key_hash = hinit->key(name->key.data, name->key.len);
        name->value = names[n].value;

        // The label with its dot, even if the first key of the group has none: after "b" comes
        // "b.a", and 2 bytes are dropped from it to leave "a".
        dot_len = len + 1;

        if (dot) {
            len++;
        }

        next_names.nelts = 0;

        // Nothing is left if the key ends with this label or with the dot after it.
        if (names[n].key.len != len) {
            next_name = hlv_array_push_type<hlv_hash_key_t>(&next_names);
            if (next_name == NULL) {
                return HLV_ERROR;
            }

            next_name->key.len = names[n].key.len - len;
            next_name->key.data = names[n].key.data + len;
            next_name->key_hash = 0;
            next_name->value = names[n].value;
        }

        /* the keys that share this label follow, as the caller sorted them */

        for (i = n + 1; i < nelts; i++) {

            if (names[i].key.len < len
                || hlv_memcmp(names[n].key.data, names[i].key.data, len) != 0)
            {
                break;
            }

            // Without a dot to compare, the prefix test alone would put "bc" into the group of
            // "b".
            if (!dot
                && names[i].key.len > len
                && names[i].key.data[len] != '.')
            {
                break;
            }

            next_name = hlv_array_push_type<hlv_hash_key_t>(&next_names);
            if (next_name == NULL) {
                return HLV_ERROR;
            }

            next_name->key.len = names[i].key.len - dot_len;
            next_name->key.data = names[i].key.data + dot_len;
            next_name->key_hash = 0;
            next_name->value = names[i].value;
        }

        if (next_names.nelts) {

            // A null hash makes hlv_hash_init allocate the nested table together with its wildcard
            // record.
            h = *hinit;
            h.hash = NULL;

            next_name = hlv_array_elts<hlv_hash_key_t>(&next_names);

            if (hlv_hash_wildcard_init(&h, next_name, next_names.nelts)
                != HLV_OK)
            {
                return HLV_ERROR;
            }

            wdc = (hlv_hash_wildcard_t *) h.hash;

            // The first key ends here while others go deeper; its value becomes the fallback of
            // the nested table.
            if (names[n].key.len == len) {
                wdc->value = names[n].value;
            }

            name->value = (void *) ((uintptr_t) wdc
                                    | (dot ? HLV_HASH_WC_NESTED
                                             | HLV_HASH_WC_SUBDOMAINS_ONLY
                                           : HLV_HASH_WC_NESTED));

        } else if (dot) {
            name->value = (void *) ((uintptr_t) name->value
                                    | HLV_HASH_WC_SUBDOMAINS_ONLY);
        }
    }

    if (hlv_hash_init(hinit, hlv_array_elts<hlv_hash_key_t>(&curr_names),
                      curr_names.nelts)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Hashes the bytes as they stand; an empty name gives 0. hlv_hash_key_lc returns for any spelling
// what this returns for the lower-case one.
hlv_uint_t
hlv_hash_key(u_char *data, size_t len)
{
    hlv_uint_t  i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = hlv_hash(key, data[i]);
    }

    return key;
}


hlv_uint_t
hlv_hash_key_lc(u_char *data, size_t len)
{
    hlv_uint_t  i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = hlv_hash(key, hlv_tolower(data[i]));
    }

    return key;
}


// Lower-cases and hashes in one pass. dst needs n bytes, gets no NUL, and may be the same buffer
// as src, as in hlv_hash_add_key.
hlv_uint_t
hlv_hash_strlow(u_char *dst, u_char *src, size_t n)
{
    hlv_uint_t  key;

    key = 0;

    while (n--) {
        *dst = hlv_tolower(*src);
        key = hlv_hash(key, *dst);
        dst++;
        src++;
    }

    return key;
}


// Prepares ha for hlv_hash_add_key; ha->temp_pool must be set before. hsize is the number of slots
// for the duplicate checks: more slots cost memory but keep the lists in them short. The slots
// start zeroed and get their arrays with the first name.
hlv_int_t
hlv_hash_keys_array_init(hlv_hash_keys_arrays_t *ha, hlv_uint_t type)
{
    hlv_uint_t  asize;

    if (type == HLV_HASH_SMALL) {
        asize = 4;
        ha->hsize = 107;

    } else {
        asize = HLV_HASH_LARGE_ASIZE;
        ha->hsize = HLV_HASH_LARGE_HSIZE;
    }

    if (hlv_array_init(&ha->keys, ha->temp_pool, asize, sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_array_init(&ha->dns_wc_head, ha->temp_pool, asize,
                       sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_array_init(&ha->dns_wc_tail, ha->temp_pool, asize,
                       sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    ha->keys_hash = hlv_pcalloc_type<hlv_array_t>(ha->temp_pool, ha->hsize);
    if (ha->keys_hash == NULL) {
        return HLV_ERROR;
    }

    ha->dns_wc_head_hash = hlv_pcalloc_type<hlv_array_t>(ha->temp_pool, ha->hsize);
    if (ha->dns_wc_head_hash == NULL) {
        return HLV_ERROR;
    }

    ha->dns_wc_tail_hash = hlv_pcalloc_type<hlv_array_t>(ha->temp_pool, ha->hsize);
    if (ha->dns_wc_tail_hash == NULL) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* whether a duplicate-check slot already holds these bytes */

static hlv_uint_t
hlv_hash_name_taken(hlv_array_t *slot, u_char *data, size_t len)
{
    hlv_str_t   *name;
    hlv_uint_t   i;

    name = hlv_array_elts<hlv_str_t>(slot);

    // An unused slot has nelts 0, so its null array is not touched.
    for (i = 0; i < slot->nelts; i++) {
        if (len == name[i].len && hlv_memcmp(data, name[i].data, len) == 0) {
            return 1;
        }
    }

    return 0;
}


/* records a name in its slot; with copy the bytes go to the temporary pool */

static hlv_int_t
hlv_hash_name_record(hlv_hash_keys_arrays_t *ha, hlv_array_t *slot,
    u_char *data, size_t len, hlv_uint_t copy)
{
    hlv_str_t  *name;

    if (slot->elts == NULL
        && hlv_array_init(slot, ha->temp_pool, 4, sizeof(hlv_str_t)) != HLV_OK)
    {
        return HLV_ERROR;
    }

    name = hlv_array_push_type<hlv_str_t>(slot);
    if (name == NULL) {
        return HLV_ERROR;
    }

    name->len = len;
    name->data = data;

    // Without copy the slot points to the caller's bytes, which must then stay unchanged while
    // keys are being added.
    if (copy) {
        name->data = hlv_pnalloc_type<u_char>(ha->temp_pool, len);
        if (name->data == NULL) {
            return HLV_ERROR;
        }

        hlv_memcpy(name->data, data, len);
    }

    return HLV_OK;
}


// Sorts a key into the exact names, the leading or the trailing wildcards. Returns HLV_DECLINED
// for a malformed wildcard name, HLV_BUSY for a duplicate and HLV_ERROR if memory runs out.
// Without HLV_HASH_WILDCARD_KEY a "*" or a leading dot is an ordinary character. An exact key with
// HLV_HASH_READONLY_KEY is not changed and so has to arrive in lower case.
hlv_int_t
hlv_hash_add_key(hlv_hash_keys_arrays_t *ha, hlv_str_t *key, void *value,
    hlv_uint_t flags)
{
    size_t           len;
    u_char          *p, *src;
    hlv_uint_t       i, k, n, skip, last, end;
    hlv_array_t     *hwc, *slot;
    hlv_hash_key_t  *hk;

    last = key->len;

    if (flags & HLV_HASH_WILDCARD_KEY) {

        /* at most one "*", no empty label, no NUL inside the name */

        n = 0;

        for (i = 0; i < key->len; i++) {

            if (key->data[i] == '*') {
                if (++n > 1) {
                    return HLV_DECLINED;
                }
            }

            if (key->data[i] == '.'
                && i + 1 < key->len
                && key->data[i + 1] == '.')
            {
                return HLV_DECLINED;
            }

            if (key->data[i] == '\0') {
                return HLV_DECLINED;
            }
        }

        // skip is the number of leading bytes to drop: 1 for ".b.c", 2 for "*.b.c". 0 stands for a
        // trailing wildcard, where last is cut to the length before ".*".
        if (key->len > 1 && key->data[0] == '.') {
            skip = 1;
            goto wildcard;
        }

        if (key->len > 2) {

            if (key->data[0] == '*' && key->data[1] == '.') {
                skip = 2;
                goto wildcard;
            }

            // i equals key->len after the loop, so these are the last two bytes.
            if (key->data[i - 2] == '.' && key->data[i - 1] == '*') {
                skip = 0;
                last -= 2;
                goto wildcard;
            }
        }

        // A "*" in another place, as in "a.*.b", is not supported.
        if (n) {
            return HLV_DECLINED;
        }
    }

    /* an exact key */

    k = 0;

    for (i = 0; i < last; i++) {
        if (!(flags & HLV_HASH_READONLY_KEY)) {
            key->data[i] = hlv_tolower(key->data[i]);
        }

        k = hlv_hash(k, key->data[i]);
    }

    k %= ha->hsize;

    if (hlv_hash_name_taken(&ha->keys_hash[k], key->data, last)) {
        return HLV_BUSY;
    }

    if (hlv_hash_name_record(ha, &ha->keys_hash[k], key->data, last, 0)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    hk = hlv_array_push_type<hlv_hash_key_t>(&ha->keys);
    if (hk == NULL) {
        return HLV_ERROR;
    }

    // The bytes are not copied, so they must remain until the table is built.
    hk->key = *key;
    // k has been reduced to a slot number, so the full hash is computed again; hlv_hash_init
    // reduces it by the size it settles on.
    hk->key_hash = hlv_hash_key(key->data, last);
    hk->value = value;

    return HLV_OK;


wildcard:

    // Lower-cases the caller's bytes in place, so a wildcard key must be writable. The hash leaves
    // out the wildcard part: ".b.c", "*.b.c" and the exact "b.c" get the same slot number, which
    // is what makes the checks below work.
    k = hlv_hash_strlow(&key->data[skip], &key->data[skip], last - skip);

    k %= ha->hsize;

    /*
     * ".b.c" also takes the exact name "b.c"; both slots are checked
     * before either is written, so that a refused key leaves no trace
     */

    if (skip == 1
        && hlv_hash_name_taken(&ha->keys_hash[k], &key->data[1], last - 1))
    {
        return HLV_BUSY;
    }

    // ".b.c" and "*.b.c" leave the same name in the same slot, so whichever comes second is
    // refused.
    slot = skip ? &ha->dns_wc_head_hash[k] : &ha->dns_wc_tail_hash[k];

    /* for "a.b.*" the name is compared with its final dot, "a.b." */

    len = skip ? last - skip : last + 1;

    if (hlv_hash_name_taken(slot, &key->data[skip], len)) {
        return HLV_BUSY;
    }

    if (skip == 1
        && hlv_hash_name_record(ha, &ha->keys_hash[k], &key->data[1],
                                last - 1, 1)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_hash_name_record(ha, slot, &key->data[skip], len, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    if (skip) {

        /*
         * the labels in lookup order: "*.b.c" becomes "c.b." and ".b.c"
         * becomes "c.b"; the NUL lets the caller sort them as C strings
         */

        p = hlv_pnalloc_type<u_char>(ha->temp_pool, last);
        if (p == NULL) {
            return HLV_ERROR;
        }

        src = &key->data[skip];
        end = last - skip;
        n = 0;

        // Scans backwards and copies a label when the dot before it is found; end is where the
        // part not yet copied stops. For "b.c", i = 2 finds the dot, c is copied and end becomes
        // 1. The first label has no dot before it and is copied after the loop.
        for (i = last - skip; i > 0; i--) {
            if (src[i - 1] == '.') {
                len = end - i;
                hlv_memcpy(&p[n], &src[i], len);
                n += len;
                p[n++] = '.';
                end = i - 1;
            }
        }

        hlv_memcpy(&p[n], src, end);
        n += end;

        if (skip == 2) {
            p[n++] = '.';
        }

        p[n] = '\0';

        hwc = &ha->dns_wc_head;

    } else {

        /* "a.b.*" becomes "a.b"; its duplicates are checked as "a.b." */

        last++;

        // For "a.b.*" last is now 4, three bytes and the NUL, so last - 1 is the key length in
        // both branches.
        p = hlv_pnalloc_type<u_char>(ha->temp_pool, last);
        if (p == NULL) {
            return HLV_ERROR;
        }

        (void) hlv_cpystrn(p, key->data, last);

        hwc = &ha->dns_wc_tail;
    }

    hk = hlv_array_push_type<hlv_hash_key_t>(hwc);
    if (hk == NULL) {
        return HLV_ERROR;
    }

    hk->key.len = last - 1;
    hk->key.data = p;
    // Not needed: hlv_hash_wildcard_init computes a hash for the labels one by one.
    hk->key_hash = 0;
    hk->value = value;

    return HLV_OK;
}
