/*
 * Decodes whole HPACK blocks into name and value pairs, dispatching on the high bits of each
 * field's first byte. Integers and strings are parsed here, while table lookups, insertions,
 * resizing and Huffman decoding go to the server's functions. The table in h2c persists between
 * calls, so the blocks of one connection must be decoded in order by the same object.
 */
#ifndef HLV_TEST_HPACK_H_INCLUDED_
#define HLV_TEST_HPACK_H_INCLUDED_

/*
 * An HPACK header-block decoder for tests and fuzzing, built on the
 * server's table and Huffman primitives: a client connection with a pool
 * of its own, and a reader of whole blocks (no frames, no limits).  No
 * test framework here, so that the fuzz targets can use it too.
 */

#include <hlv_http_v2.h>

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>>  hlv_test_headers;

struct hlv_test_hpack {
    hlv_connection_t          c{};
    hlv_http_v2_connection_t  h2c{};

    explicit hlv_test_hpack(hlv_log_t *log)
    {
        c.log = log;
        c.pool = hlv_create_pool(1024, log);
        h2c.connection = &c;
        h2c.hpack.size = HLV_HTTP_V2_TABLE_SIZE;
        /* The table starts empty, so its free space equals its full size. */
        h2c.hpack.free = HLV_HTTP_V2_TABLE_SIZE;
        h2c.state.pool = c.pool;
    }

    ~hlv_test_hpack()
    {
        hlv_destroy_pool(c.pool);
    }

    /* h2c.connection points at this object's own c, and the destructor destroys its pool; a
       member-wise copy would point into the original and destroy that pool twice. */
    hlv_test_hpack(const hlv_test_hpack &) = delete;

    /* false on any fault of the block */
    bool decode(const u_char *p, size_t n, hlv_test_headers *out)
    {
        const u_char  *end = p + n;

        /* Each pass consumes one field or size update. On a fault, pairs already appended to out
           and changes already made to the table remain. */
        while (p < end) {
            u_char      b = *p;
            hlv_uint_t  index, prefix, size_update = 0, indexing = 0;

            if (b & 0x80) {
                if (!integer(&p, end, 0x7f, &index)
                    || hlv_http_v2_get_indexed_header(&h2c, index, 0)
                       != HLV_OK)
                {
                    return false;
                }

                out->emplace_back(str(h2c.state.header.name),
                                  str(h2c.state.header.value));
                continue;
            }

            if (b & 0x40) {
                prefix = 0x3f;
                indexing = 1;

            } else if (b & 0x20) {
                prefix = 0x1f;
                size_update = 1;

            } else {
                prefix = 0x0f;      /* without indexing, never indexed */
            }

            if (!integer(&p, end, prefix, &index)) {
                return false;
            }

            /* A size update changes the table but yields no header, so nothing is appended to out. */
            if (size_update) {
                if (hlv_http_v2_table_size(&h2c, index) != HLV_OK) {
                    return false;
                }
                continue;
            }

            hlv_http_v2_header_t  header;

            /* A nonzero index takes the name from the table; zero means that the name follows as a
               string. The value is a string in both cases. */
            if (index) {
                if (hlv_http_v2_get_indexed_header(&h2c, index, 1)
                    != HLV_OK)
                {
                    return false;
                }
                header.name = h2c.state.header.name;

            } else if (!string(&p, end, &header.name)) {
                return false;
            }

            if (!string(&p, end, &header.value)) {
                return false;
            }

            if (indexing && hlv_http_v2_add_header(&h2c, &header) != HLV_OK) {
                return false;
            }

            out->emplace_back(str(header.name), str(header.value));
        }

        return true;
    }

    /* the live entries, newest first, as index 62 onwards names them */
    hlv_test_headers table()
    {
        hlv_test_headers  t;

        /* Dynamic entries are numbered after the 61 static ones. With 5 added and 2 deleted, 3 are
           live and the loop reads indexes 62 to 64. */
        for (hlv_uint_t i = 62; ; i++) {
            hlv_uint_t  live = h2c.hpack.added - h2c.hpack.deleted;

            if (i - 62 >= live) {
                break;
            }

            if (hlv_http_v2_get_indexed_header(&h2c, i, 0) != HLV_OK) {
                /* A failed lookup leaves a marker in the result, so a comparison with the expected
                   entries shows it. */
                t.emplace_back("(lookup failed)", "");
                break;
            }

            t.emplace_back(str(h2c.state.header.name),
                           str(h2c.state.header.value));
        }

        return t;
    }

    /* Copies the bytes, so the result outlives the pool and the next lookup. */
    static std::string str(const hlv_str_t &s)
    {
        return std::string((const char *) s.data, s.len);
    }

private:
    /* The caller must ensure that at least one byte is left, as the first is read unchecked. *pp
       moves only on success. */
    static bool integer(const u_char **pp, const u_char *end,
        hlv_uint_t prefix, hlv_uint_t *value)
    {
        const u_char  *p = *pp;
        hlv_uint_t     v, shift;

        v = *p++ & prefix;

        /* A prefix with all bits set continues in 7-bit groups, lowest first. With prefix 0x0f,
           the bytes 0x0f 0x85 0x01 give 15 + 5 + (1 << 7) = 148. */
        if (v == prefix) {
            for (shift = 0; ; shift += 7) {
                /* Shifts 0 to 28 allow five continuation bytes; a sixth or a truncated integer is
                   refused. */
                if (p == end || shift > 28) {
                    return false;
                }

                v += (hlv_uint_t) (*p & 0x7f) << shift;

                if (!(*p++ & 0x80)) {
                    break;
                }
            }
        }

        *pp = p;
        *value = v;

        return true;
    }

    bool string(const u_char **pp, const u_char *end, hlv_str_t *s)
    {
        hlv_uint_t  len;
        bool        huff;

        if (*pp == end) {
            return false;
        }

        huff = (**pp & 0x80) != 0;

        /* The length is checked against the bytes left before it sizes the allocation or the read. */
        if (!integer(pp, end, 0x7f, &len) || len > (size_t) (end - *pp)) {
            return false;
        }

        /* The shortest Huffman code has 5 bits, so len bytes decode to at most len * 8 / 5
           characters: 10 bytes need up to 16. A raw string fits in the same space. */
        u_char  *dst = (u_char *) hlv_pnalloc(c.pool, len * 8 / 5 + 1);

        if (dst == NULL) {
            return false;
        }

        s->data = dst;

        if (huff) {
            u_char  state = 0;

            if (hlv_http_huff_decode(&state, (u_char *) *pp, len, &dst, 1,
                                     c.log)
                != HLV_OK)
            {
                return false;
            }

        } else {
            dst = hlv_cpymem(dst, *pp, len);
        }

        /* dst now stands past the last byte written, which gives the decoded length, while *pp
           advances by the encoded one. */
        s->len = dst - s->data;
        *pp += len;

        return true;
    }
};

#endif /* HLV_TEST_HPACK_H_INCLUDED_ */
