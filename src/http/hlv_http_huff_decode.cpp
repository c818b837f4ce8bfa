#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_huff_table.h>

/*
 * The decoder walks the code tree four bits at a time: a state is an inner
 * node of the tree (the root is 0), and the table gives for every state and
 * nibble the node reached, the symbol passed on the way, and whether the
 * string may end there.  It is derived from the code at compile time.
 */

namespace {

constexpr unsigned  HLV_HUFF_NODES = 256;   /* inner nodes: 257 leaves - 1 */
constexpr unsigned  HLV_HUFF_LEAF = 0x100;  /* child value of leaf for sym */
constexpr unsigned  HLV_HUFF_EOS = 256;

struct hlv_http_huff_decode_table_t {
    hlv_http_huff_decode_code_t  codes[HLV_HUFF_NODES][16];
    bool                         ending[HLV_HUFF_NODES];
    bool                         valid;
};

constexpr hlv_http_huff_decode_table_t
hlv_http_huff_build_decode_table()
{
    /* child[node][bit]: 0 none (the root is nobody's child), an inner node
     * below HLV_HUFF_LEAF, or HLV_HUFF_LEAF + symbol */
    uint16_t                      child[HLV_HUFF_NODES][2] = {};
    unsigned                      nodes = 1;
    hlv_http_huff_decode_table_t  t = {};

    t.valid = true;

    for (unsigned sym = 0; sym <= HLV_HUFF_EOS; sym++) {
        hlv_http_huff_encode_code_t  c = (sym == HLV_HUFF_EOS)
                                         ? hlv_http_huff_eos
                                         : hlv_http_huff_encode_table[sym];
        unsigned                     node = 0;

        for (unsigned i = c.len; i > 1; i--) {
            unsigned  bit = (c.code >> (i - 1)) & 1;

            if (child[node][bit] == 0) {
                if (nodes == HLV_HUFF_NODES) {
                    t.valid = false;
                    return t;
                }
                child[node][bit] = (uint16_t) nodes++;

            } else if (child[node][bit] >= HLV_HUFF_LEAF) {
                t.valid = false;
                return t;
            }

            node = child[node][bit];
        }

        if (child[node][c.code & 1] != 0) {
            t.valid = false;
            return t;
        }

        child[node][c.code & 1] = (uint16_t) (HLV_HUFF_LEAF + sym);
    }

    /* every bit since the last symbol a one: the root and the all-ones
     * path, which ends in the EOS leaf after 30 bits */
    for (unsigned node = 0; node < HLV_HUFF_LEAF; node = child[node][1]) {
        t.ending[node] = true;
    }

    for (unsigned s = 0; s < HLV_HUFF_NODES; s++) {
        for (unsigned n = 0; n < 16; n++) {
            hlv_http_huff_decode_code_t  &e = t.codes[s][n];
            unsigned                      node = s;
            bool                          eos = false;

            for (int b = 3; b >= 0; b--) {
                unsigned  next = child[node][(n >> b) & 1];

                if (next == HLV_HUFF_LEAF + HLV_HUFF_EOS) {
                    eos = true;
                    break;
                }

                if (next >= HLV_HUFF_LEAF) {
                    e.emit = 1;
                    e.sym = (u_char) (next - HLV_HUFF_LEAF);
                    node = 0;

                } else {
                    node = next;
                }
            }

            if (eos) {
                e = { (u_char) s, 0, 0, 0 };
                continue;
            }

            e.next = (u_char) node;
            e.ending = t.ending[node];

            /* the error mark would be ambiguous */
            if (node == s) {
                t.valid = false;
            }
        }
    }

    t.valid = t.valid && nodes == HLV_HUFF_NODES;

    return t;
}

constexpr hlv_http_huff_decode_table_t  hlv_http_huff_decode_codes =
    hlv_http_huff_build_decode_table();

static_assert(hlv_http_huff_decode_codes.valid,
              "the Huffman code is not a complete prefix code");

/* "a" is 00011: from the root, 0001 leads inward, then 1 ends the code */
static_assert(hlv_http_huff_decode_codes.codes[0][0x1].emit == 0
              && hlv_http_huff_decode_codes.codes[0][0xf].ending == 1
              && hlv_http_huff_decode_codes.codes[0][0x0].ending == 0);

} // namespace


/* one nibble; false on the EOS code */
static inline bool
hlv_http_huff_decode_nibble(u_char *state, u_char nibble, u_char **out,
    u_char *ending)
{
    const hlv_http_huff_decode_code_t  &e =
        hlv_http_huff_decode_codes.codes[*state][nibble];

    if (e.next == *state) {
        return false;
    }

    if (e.emit) {
        *(*out)++ = e.sym;
    }

    *state = e.next;
    *ending = e.ending;

    return true;
}


hlv_int_t
hlv_http_huff_decode(u_char *state, u_char *src, size_t len, u_char **dst,
    hlv_uint_t last, hlv_log_t *log)
{
    u_char   s, ending, *p, *end, *out;

    (void) log;

    s = *state;
    out = *dst;

    /* an empty last piece still ends the string where the previous one left
     * it: a code cut off there is not accepted */
    ending = hlv_http_huff_decode_codes.ending[s];

    for (p = src, end = src + len; p != end; p++) {
        if (!hlv_http_huff_decode_nibble(&s, *p >> 4, &out, &ending)
            || !hlv_http_huff_decode_nibble(&s, *p & 0xf, &out, &ending))
        {
            *state = s;
            *dst = out;
            return HLV_ERROR;
        }
    }

    *dst = out;

    if (last) {
        if (!ending) {
            *state = s;
            return HLV_ERROR;
        }

        s = 0;
    }

    *state = s;

    return HLV_OK;
}
