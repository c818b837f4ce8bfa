/*
 * HPACK decoding with the server's dynamic table and Huffman decoder.  The
 * input is a run of header blocks decoded on one connection, each preceded
 * by its length byte; every header decoded is encoded again with the string
 * encoder and must decode back to itself, and the table's accounting must
 * hold after every block.
 */

#include <hlv_http_v2.h>

#include "hlv_test_hpack.h"

#include <stdint.h>
#include <stdlib.h>

static void
hlv_fuzz_check(bool ok)
{
    if (!ok) {
        abort();
    }
}


static void
hlv_fuzz_table(hlv_test_hpack *hp)
{
    hlv_http_v2_hpack_t  *hpack = &hp->h2c.hpack;
    size_t                used = 0;

    hlv_fuzz_check(hpack->size <= HLV_HTTP_V2_TABLE_SIZE
                   && hpack->free <= hpack->size
                   && hpack->deleted <= hpack->added
                   && hpack->reused <= hpack->deleted
                   && (hpack->allocated == 0
                       || hpack->added - hpack->reused <= hpack->allocated));

    for (const auto &e : hp->table()) {
        used += e.first.size() + e.second.size()
                + HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD;
    }

    hlv_fuzz_check(used == hpack->size - hpack->free);
}


static void
hlv_fuzz_reencode(hlv_test_hpack *hp, const std::string &s)
{
    std::string       tmp(s.size() + 1, '\0'), dst(s.size() + 6, '\0');
    hlv_test_headers  out;
    u_char           *end;

    /* a literal without indexing with a new name: no table change */
    dst[0] = 0;
    end = hlv_http_v2_string_encode((u_char *) dst.data() + 1,
                                    (u_char *) s.data(), s.size(),
                                    (u_char *) tmp.data(), 0);
    *end++ = 0;

    hlv_fuzz_check(hp->decode((u_char *) dst.data(),
                              end - (u_char *) dst.data(), &out)
                   && out.size() == 1 && out[0].first == s
                   && out[0].second.empty());
}


/* the input as one Huffman string: cut in two it decodes the same */
static void
hlv_fuzz_huffman(const uint8_t *data, size_t size, hlv_log_t *log)
{
    std::string  a(size * 8 / 5 + 1, '\0'), b(a);
    u_char       sa = 0, sb = 0, *da = (u_char *) a.data();
    u_char      *db = (u_char *) b.data();
    size_t       cut = size ? data[0] % (size + 1) : 0;
    hlv_int_t    ra, rb;

    ra = hlv_http_huff_decode(&sa, (u_char *) data, size, &da, 1, log);

    rb = hlv_http_huff_decode(&sb, (u_char *) data, cut, &db, 0, log);
    if (rb == HLV_OK) {
        rb = hlv_http_huff_decode(&sb, (u_char *) data + cut, size - cut, &db,
                                  1, log);
    }

    hlv_fuzz_check(ra == rb && (size_t) (da - (u_char *) a.data()) <= size * 8 / 5 + 1);

    if (ra == HLV_OK) {
        hlv_fuzz_check(sa == 0 && sb == 0
                       && std::string(a.data(), (char *) da)
                          == std::string(b.data(), (char *) db));
    }
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hlv_log_t       log{};
    hlv_test_hpack  hp(&log);

    hlv_fuzz_huffman(data, size, &log);

    while (size > 0) {
        size_t            n = hlv_min((size_t) data[0], size - 1);
        hlv_test_headers  out;

        data++;
        size--;

        bool  ok = hp.decode(data, n, &out);

        data += n;
        size -= n;

        hlv_fuzz_table(&hp);

        if (!ok) {
            /* the reader ends the connection at a broken block */
            break;
        }

        for (const auto &h : out) {
            hlv_fuzz_reencode(&hp, h.first);
            hlv_fuzz_reencode(&hp, h.second);
        }
    }

    return 0;
}
