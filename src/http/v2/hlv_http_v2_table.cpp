/*
 * Keeps the two HPACK tables of a connection, one for each direction. When reading, an index leads
 * to the static table or to a dynamic one, whose strings lie in a byte ring and whose entries are
 * numbered by the rising counters added and deleted. When writing, the encoder mirrors the newest
 * part of the client's table, so that a repeated field goes out as an index. Insertions have to
 * follow the order of the fields on the wire on both sides, since one missed entry shifts the
 * indexes after it.
 */
#include <hlv_http_v2.h>


// The position has a meaning: HPACK indexes start at 1, so index 2 is :method GET, and the dynamic
// entries follow the last row. Rows must not be moved, added or dropped. The encoder also takes
// the lengths of indexed names from here.
static const hlv_http_v2_header_t  hlv_http_v2_static_table[] = {
    { hlv_string(":authority"), hlv_string("") },
    { hlv_string(":method"), hlv_string("GET") },
    { hlv_string(":method"), hlv_string("POST") },
    { hlv_string(":path"), hlv_string("/") },
    { hlv_string(":path"), hlv_string("/index.html") },
    { hlv_string(":scheme"), hlv_string("http") },
    { hlv_string(":scheme"), hlv_string("https") },
    { hlv_string(":status"), hlv_string("200") },
    { hlv_string(":status"), hlv_string("204") },
    { hlv_string(":status"), hlv_string("206") },
    { hlv_string(":status"), hlv_string("304") },
    { hlv_string(":status"), hlv_string("400") },
    { hlv_string(":status"), hlv_string("404") },
    { hlv_string(":status"), hlv_string("500") },
    { hlv_string("accept-charset"), hlv_string("") },
    { hlv_string("accept-encoding"), hlv_string("gzip, deflate") },
    { hlv_string("accept-language"), hlv_string("") },
    { hlv_string("accept-ranges"), hlv_string("") },
    { hlv_string("accept"), hlv_string("") },
    { hlv_string("access-control-allow-origin"), hlv_string("") },
    { hlv_string("age"), hlv_string("") },
    { hlv_string("allow"), hlv_string("") },
    { hlv_string("authorization"), hlv_string("") },
    { hlv_string("cache-control"), hlv_string("") },
    { hlv_string("content-disposition"), hlv_string("") },
    { hlv_string("content-encoding"), hlv_string("") },
    { hlv_string("content-language"), hlv_string("") },
    { hlv_string("content-length"), hlv_string("") },
    { hlv_string("content-location"), hlv_string("") },
    { hlv_string("content-range"), hlv_string("") },
    { hlv_string("content-type"), hlv_string("") },
    { hlv_string("cookie"), hlv_string("") },
    { hlv_string("date"), hlv_string("") },
    { hlv_string("etag"), hlv_string("") },
    { hlv_string("expect"), hlv_string("") },
    { hlv_string("expires"), hlv_string("") },
    { hlv_string("from"), hlv_string("") },
    { hlv_string("host"), hlv_string("") },
    { hlv_string("if-match"), hlv_string("") },
    { hlv_string("if-modified-since"), hlv_string("") },
    { hlv_string("if-none-match"), hlv_string("") },
    { hlv_string("if-range"), hlv_string("") },
    { hlv_string("if-unmodified-since"), hlv_string("") },
    { hlv_string("last-modified"), hlv_string("") },
    { hlv_string("link"), hlv_string("") },
    { hlv_string("location"), hlv_string("") },
    { hlv_string("max-forwards"), hlv_string("") },
    { hlv_string("proxy-authenticate"), hlv_string("") },
    { hlv_string("proxy-authorization"), hlv_string("") },
    { hlv_string("range"), hlv_string("") },
    { hlv_string("referer"), hlv_string("") },
    { hlv_string("refresh"), hlv_string("") },
    { hlv_string("retry-after"), hlv_string("") },
    { hlv_string("server"), hlv_string("") },
    { hlv_string("set-cookie"), hlv_string("") },
    { hlv_string("strict-transport-security"), hlv_string("") },
    { hlv_string("transfer-encoding"), hlv_string("") },
    { hlv_string("user-agent"), hlv_string("") },
    { hlv_string("vary"), hlv_string("") },
    { hlv_string("via"), hlv_string("") },
    { hlv_string("www-authenticate"), hlv_string("") },
};

// Dynamic indexes are computed from this constant, so a lost or extra row has to stop the build.
static_assert(sizeof(hlv_http_v2_static_table)
              / sizeof(hlv_http_v2_static_table[0])
              == HLV_HTTP_V2_STATIC_TABLE_ENTRIES);

#define HLV_HTTP_V2_TABLE_INCREMENT  64


static hlv_int_t hlv_http_v2_table_copy(hlv_http_v2_connection_t *h2c,
    hlv_str_t *dst, hlv_str_t *src);
static void hlv_http_v2_table_evict(hlv_http_v2_hpack_t *hpack);
static u_char *hlv_http_v2_table_store(hlv_http_v2_hpack_t *hpack,
    hlv_str_t *s);


// The index has to lie between 1 and HLV_HTTP_V2_STATIC_TABLE_ENTRIES. The cast drops const, but
// the result is only for reading.
hlv_str_t *
hlv_http_v2_get_static_name(hlv_uint_t index)
{
    return (hlv_str_t *) &hlv_http_v2_static_table[index - 1].name;
}


hlv_str_t *
hlv_http_v2_get_static_value(hlv_uint_t index)
{
    return (hlv_str_t *) &hlv_http_v2_static_table[index - 1].value;
}


// Leaves the field in h2c->state.header. Dynamic strings are copied to state.pool, because the
// next insertion may overwrite their bytes in the ring while the field is still in use, even if
// that insertion takes its name from the very entry it evicts.
hlv_int_t
hlv_http_v2_get_indexed_header(hlv_http_v2_connection_t *h2c,
    hlv_uint_t index, hlv_uint_t name_only)
{
    hlv_uint_t             n;
    hlv_http_v2_hpack_t   *hpack;
    hlv_http_v2_header_t  *entry;

    if (index == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid hpack table index 0");
        return HLV_ERROR;
    }

    if (index <= HLV_HTTP_V2_STATIC_TABLE_ENTRIES) {
        /* the static strings are never written to */
        h2c->state.header = hlv_http_v2_static_table[index - 1];
        return HLV_OK;
    }

    hpack = &h2c->hpack;
    // With 61 static rows, index 62 gives n 0, the newest entry. If added is 5 and deleted is 2,
    // entries 2 to 4 are live: n 0 finds entry 4, n 2 finds entry 2, and n 3 is refused.
    n = index - HLV_HTTP_V2_STATIC_TABLE_ENTRIES - 1;

    if (n >= hpack->added - hpack->deleted) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent out of bound hpack table index: %ui", n);
        return HLV_ERROR;
    }

    /* the newest entry first */
    entry = hpack->entries[(hpack->added - n - 1) % hpack->allocated];

    if (hlv_http_v2_table_copy(h2c, &h2c->state.header.name, &entry->name)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // For a dynamic entry the value in state.header is left as it was; the caller supplies its
    // own.
    if (name_only) {
        return HLV_OK;
    }

    return hlv_http_v2_table_copy(h2c, &h2c->state.header.value,
                                  &entry->value);
}


/* a string of the ring, joined where it wraps, zero-terminated */
static hlv_int_t
hlv_http_v2_table_copy(hlv_http_v2_connection_t *h2c, hlv_str_t *dst,
    hlv_str_t *src)
{
    size_t                head;
    u_char               *p, *end;
    hlv_http_v2_hpack_t  *hpack;

    hpack = &h2c->hpack;
    end = hpack->storage + HLV_HTTP_V2_TABLE_SIZE;

    p = (u_char *) hlv_pnalloc(h2c->state.pool, src->len + 1);
    if (p == NULL) {
        return HLV_ERROR;
    }

    dst->len = src->len;
    dst->data = p;

    // head is the part before the end of the ring, and the rest goes on at its start. For a string
    // that does not wrap, the second copy has length 0.
    head = hlv_min(src->len, (size_t) (end - src->data));

    p = hlv_cpymem(p, src->data, head);
    p = hlv_cpymem(p, hpack->storage, src->len - head);
    *p = '\0';

    return HLV_OK;
}


// Enters a field into the table for reading. An entry counts its name, its value and a fixed
// overhead, as HPACK has it, so the live strings together stay shorter than the ring, and storing
// a new one does not reach them. HLV_OK is also returned for a field that is too large to be kept.
hlv_int_t
hlv_http_v2_add_header(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_header_t *header)
{
    size_t                  needed;
    hlv_uint_t              i;
    hlv_http_v2_hpack_t    *hpack;
    hlv_http_v2_header_t   *entry, **entries;

    hpack = &h2c->hpack;

    // Allocated at the first insertion, so a client that indexes nothing costs no memory for the
    // table.
    if (hpack->entries == NULL) {
        hpack->entries = hlv_palloc_type<hlv_http_v2_header_t *>(
                             h2c->connection->pool,
                             HLV_HTTP_V2_TABLE_INCREMENT);
        if (hpack->entries == NULL) {
            return HLV_ERROR;
        }

        hpack->storage = (u_char *) hlv_pnalloc(h2c->connection->pool,
                                                HLV_HTTP_V2_TABLE_SIZE);
        if (hpack->storage == NULL) {
            return HLV_ERROR;
        }

        hpack->allocated = HLV_HTTP_V2_TABLE_INCREMENT;
        hpack->pos = hpack->storage;
    }

    needed = header->name.len + header->value.len
             + HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD;

    if (needed > hpack->size) {
        /* too large for any table: it empties the table */
        hpack->deleted = hpack->added;
        hpack->free = hpack->size;
        return HLV_OK;
    }

    // Comes to an end because needed is at most size here, and an empty table has free equal to
    // size.
    while (needed > hpack->free) {
        hlv_http_v2_table_evict(hpack);
    }

    hpack->free -= needed;

    // Evicted entries stay in their slots, from reused up to deleted, and are filled again before
    // new ones are allocated. The connection's pool would otherwise grow with each field.
    if (hpack->reused != hpack->deleted) {
        entry = hpack->entries[hpack->reused++ % hpack->allocated];

    } else {
        entry = hlv_palloc_type<hlv_http_v2_header_t>(h2c->connection->pool);
        if (entry == NULL) {
            return HLV_ERROR;
        }
    }

    entry->name.len = header->name.len;
    entry->name.data = hlv_http_v2_table_store(hpack, &header->name);
    entry->value.len = header->value.len;
    entry->value.data = hlv_http_v2_table_store(hpack, &header->value);

    // The full array of pointers is replaced by a larger one. A number's slot depends on
    // allocated, so the entries are laid out anew, oldest first, and the counters start over. With
    // 64 slots, deleted 70 and added 134, entry 70 moves from slot 6 to slot 0, and added becomes
    // 64.
    if (hpack->added - hpack->deleted == hpack->allocated) {
        entries = hlv_palloc_type<hlv_http_v2_header_t *>(
                      h2c->connection->pool,
                      hpack->allocated + HLV_HTTP_V2_TABLE_INCREMENT);
        if (entries == NULL) {
            return HLV_ERROR;
        }

        for (i = 0; i < hpack->allocated; i++) {
            entries[i] = hpack->entries[(hpack->deleted + i)
                                        % hpack->allocated];
        }

        hlv_pfree(h2c->connection->pool, hpack->entries);

        hpack->entries = entries;
        hpack->added = hpack->allocated;
        hpack->deleted = 0;
        hpack->reused = 0;
        hpack->allocated += HLV_HTTP_V2_TABLE_INCREMENT;
    }

    hpack->entries[hpack->added++ % hpack->allocated] = entry;

    return HLV_OK;
}


/* copies to the ring, going on at its start; returns the first byte */
static u_char *
hlv_http_v2_table_store(hlv_http_v2_hpack_t *hpack, hlv_str_t *s)
{
    size_t   head;
    u_char  *start, *end;

    start = hpack->pos;
    end = hpack->storage + HLV_HTTP_V2_TABLE_SIZE;

    // A string of 25 bytes with 10 left before the end puts 10 there and 15 at the start of the
    // ring. The pointer returned is where the first 10 lie, and hlv_http_v2_table_copy() joins the
    // parts again.
    head = hlv_min(s->len, (size_t) (end - hpack->pos));

    hpack->pos = hlv_cpymem(hpack->pos, s->data, head);

    if (head < s->len) {
        hpack->pos = hlv_cpymem(hpack->storage, s->data + head,
                                s->len - head);
    }

    // Keeps pos inside the ring, so the next string starts at a valid byte.
    if (hpack->pos == end) {
        hpack->pos = hpack->storage;
    }

    return start;
}


// Needs a table that is not empty; the callers' loops stop before that, as free equals size then.
// The strings are left in the ring, and just their lengths are used to give the room back.
static void
hlv_http_v2_table_evict(hlv_http_v2_hpack_t *hpack)
{
    hlv_http_v2_header_t  *entry;

    entry = hpack->entries[hpack->deleted++ % hpack->allocated];

    hpack->free += entry->name.len + entry->value.len
                   + HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD;
}


// Shrinking evicts until the room to be taken away is free. From size 4000 with 500 free down to
// 1000, entries go until at least 3000 are free, and free then drops by 3000. Growing evicts
// nothing and adds to free. A size beyond the ring is refused, since the ring does not grow.
hlv_int_t
hlv_http_v2_table_size(hlv_http_v2_connection_t *h2c, size_t size)
{
    hlv_http_v2_hpack_t  *hpack;

    if (size > HLV_HTTP_V2_TABLE_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid table size update: %uz", size);
        return HLV_ERROR;
    }

    hpack = &h2c->hpack;

    // The first test keeps the unsigned difference from wrapping when the table grows.
    while (hpack->size > size && hpack->size - size > hpack->free) {
        hlv_http_v2_table_evict(hpack);
    }

    hpack->free = hpack->free + size - hpack->size;
    hpack->size = size;

    return HLV_OK;
}


/* the encoder */

/* newest first: a field that repeats was added lately */
static hlv_http_v2_enc_entry_t *
hlv_http_v2_enc_find(hlv_http_v2_hpack_enc_t *enc, hlv_uint_t index,
    hlv_str_t *name, u_char *value, size_t len, hlv_uint_t *number)
{
    hlv_uint_t                k;
    hlv_http_v2_enc_entry_t  *e;

    // hints has the number of the entry last found or added for a static name, so a field that
    // repeats with the same value costs one comparison. A hint may be stale, or zero because it
    // was not set yet; the tests of range and content then lead on to the search.
    if (index) {
        k = enc->hints[index];

        if (k >= enc->deleted && k < enc->added) {
            e = &enc->entries[k % HLV_HTTP_V2_ENC_ENTRIES];

            if (e->name_index == index && e->value_len == len
                && hlv_memcmp(e->data, value, len) == 0)
            {
                *number = k;
                return e;
            }
        }
    }

    // The old k is compared before it is decremented, so the body runs from added - 1 down to
    // deleted, even if deleted is 0, and not at all for an empty table.
    for (k = enc->added; k-- > enc->deleted; ) {
        e = &enc->entries[k % HLV_HTTP_V2_ENC_ENTRIES];

        if (e->name_index != index || e->value_len != len
            || (index == 0 && e->name_len != name->len))
        {
            continue;
        }

        // Names match in any case, values byte by byte. An entry with a static name has name_len
        // 0, so its value starts at data.
        if ((index == 0
             && hlv_strncasecmp(e->data, name->data, name->len) != 0)
            || hlv_memcmp(e->data + e->name_len, value, len) != 0)
        {
            continue;
        }

        enc->hints[index] = (uint32_t) k;
        *number = k;
        return e;
    }

    return NULL;
}


/* as the client's table does it: the oldest out until the new one fits */
static void
hlv_http_v2_enc_insert(hlv_http_v2_hpack_enc_t *enc, hlv_uint_t index,
    hlv_str_t *name, u_char *value, size_t len)
{
    size_t                    size, name_len;
    hlv_http_v2_enc_entry_t  *e;

    // The client counts the whole name even if it was sent as an index, so its length enters the
    // size although the name is not stored here.
    name_len = index ? hlv_http_v2_static_table[index - 1].name.len
                     : name->len;
    size = name_len + len + HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD;

    // The limit on the number of entries is the encoder's own, and the client may still hold what
    // is dropped for it. The indexes stay right, because they count back from the newest entry and
    // what remains here is the newest part of the client's table.
    while (enc->added > enc->deleted
           && (enc->size + size > HLV_HTTP_V2_TABLE_SIZE
               || enc->added - enc->deleted == HLV_HTTP_V2_ENC_ENTRIES))
    {
        e = &enc->entries[enc->deleted % HLV_HTTP_V2_ENC_ENTRIES];
        enc->size -= (e->name_index
                      ? hlv_http_v2_static_table[e->name_index - 1].name.len
                      : e->name_len)
                     + e->value_len + HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD;
        enc->deleted++;
    }

    e = &enc->entries[enc->added % HLV_HTTP_V2_ENC_ENTRIES];

    e->name_index = index;
    // Name and value fit because hlv_http_v2_encode_field() compares what is stored with
    // HLV_HTTP_V2_ENC_FIELD before it comes here.
    e->name_len = (uint16_t) (index ? 0 : name->len);
    e->value_len = (uint16_t) len;

    if (index == 0) {
        hlv_memcpy(e->data, name->data, name->len);
    }

    hlv_memcpy(e->data + e->name_len, value, len);

    enc->hints[index] = (uint32_t) enc->added;

    enc->size += size;
    enc->added++;
}


// Writes one field at pos and returns the position after it; the room has to be there. index is
// that of a static name, or 0 if the name goes out as text. indexing holds bits, and zero keeps
// the field out of the client's table.
u_char *
hlv_http_v2_encode_field(hlv_http_v2_connection_t *h2c, u_char *pos,
    hlv_uint_t index, hlv_str_t *name, u_char *value, size_t len, u_char *tmp,
    hlv_uint_t indexing)
{
    hlv_uint_t                number;
    hlv_http_v2_hpack_enc_t  *enc;

    enc = &h2c->enc;

    // Just the bytes to be stored count towards the limit: for a static name that is the value
    // alone.
    if (indexing && !h2c->enc_off
        && (index ? 0 : name->len) + len <= HLV_HTTP_V2_ENC_FIELD)
    {
        // If the pool is NULL or an allocation fails, the field still goes out, but without
        // indexing.
        if (enc->entries == NULL && h2c->pool) {
            /* forgotten when the connection goes idle */
            enc->hints = hlv_pcalloc_type<uint32_t>(
                             h2c->pool, HLV_HTTP_V2_STATIC_TABLE_ENTRIES + 1);
            enc->entries = hlv_palloc_type<hlv_http_v2_enc_entry_t>(
                               h2c->pool, HLV_HTTP_V2_ENC_ENTRIES);
        }

        if (enc->entries && enc->hints) {
            if (hlv_http_v2_enc_find(enc, index, name, value, len, &number))
            {
                *pos = 0x80;
                // Entry numbers rise while wire indexes count back from the newest. With added 5,
                // entry 4 is sent as 61 + 5 - 4 = 62 and entry 2 as 64, the reverse of the
                // computation in hlv_http_v2_get_indexed_header().
                return hlv_http_v2_write_int(pos, 0x7f,
                                             HLV_HTTP_V2_STATIC_TABLE_ENTRIES
                                             + enc->added - number);
            }

            // This insertion and the 0x40 form below belong together: the client adds the field
            // when it reads that byte. One without the other would make later indexes name the
            // wrong fields.
            hlv_http_v2_enc_insert(enc, index, name, value, len);

            *pos = 0x40;
            pos = hlv_http_v2_write_int(pos, 0x3f, index);
            goto literal;
        }
    }

    if (indexing && h2c->enc_off) {
        /* the table's size is 0 now: indexing keeps nothing */
        *pos = 0x40;
        pos = hlv_http_v2_write_int(pos, 0x3f, index);
        goto literal;
    }

    /* without indexing */
    *pos = 0;
    // Fields too long for the encoder's table come here too. The prefix has four bits, so an index
    // up to 14 fits into the first byte; the six bits of the indexing form hold any static index.
    pos = hlv_http_v2_write_int(pos, 0x0f, index);

literal:

    // Index 0 announces that the name follows as a string. After any other index the value comes
    // at once.
    if (index == 0) {
        pos = hlv_http_v2_string_encode(pos, name->data, name->len, tmp, 1);
    }

    // The raw form writes the length and the bytes as they are and does not need tmp.
    if (indexing & HLV_HTTP_V2_ENC_RAW) {
        *pos = HLV_HTTP_V2_ENCODE_RAW;
        pos = hlv_http_v2_write_int(pos, 0x7f, len);
        return hlv_cpymem(pos, value, len);
    }

    return hlv_http_v2_string_encode(pos, value, len, tmp, 0);
}
