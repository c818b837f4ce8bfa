/*
 * Converts bytes between raw form and URI, HTML, JSON, base64, hex, UTF-8 and log-text forms. The
 * URI and base64 lookup tables are computed while compiling, so the run-time loops do one table
 * lookup per input byte and nothing needs initializing. No function keeps state between calls;
 * results go into the caller's memory and come back as a new end pointer, a count or an updated
 * length. The URI, HTML, JSON, hex and base64 writers do not check the room, so the caller must
 * size the buffer first. The UTF-8 length and copy functions both step through text with
 * hlv_utf8_decode() and treat any result above 0x10ffff as an error.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/* one bit per byte value: bit (c % 32) of word (c / 32) set means "escape c" */
struct hlv_escape_table_t {
    uint32_t  bits[8];
};


// Builds a 256-bit set from the characters of a string, at compile time only. For example '%' is
// 0x25: word 0x25 >> 5 = 1, bit 0x25 & 0x1f = 5. The terminating NUL ends the list, and byte 0 is
// already covered by the control range.
static consteval hlv_escape_table_t
hlv_escape_table(const char *printable, bool high)
{
    hlv_escape_table_t  t{};

    /* control bytes and the space are escaped by every class */
    for (unsigned c = 0; c <= 0x20; c++) {
        t.bits[c >> 5] |= 1u << (c & 0x1f);
    }

    for (const char *p = printable; *p; p++) {
        // Plain char may be signed; without the cast a byte from 0x80 up would turn into a huge
        // index.
        unsigned  c = (u_char) *p;
        t.bits[c >> 5] |= 1u << (c & 0x1f);
    }

    // Covers DEL and all bytes with the top bit set. With high false they pass through unescaped
    // unless the string lists them.
    if (high) {
        for (unsigned c = 0x7f; c < 0x100; c++) {
            t.bits[c >> 5] |= 1u << (c & 0x1f);
        }
    }

    return t;
}


static constexpr hlv_escape_table_t  hlv_escape_uri_table =
    hlv_escape_table("\"#%<>?\\^`{|}", true);

// The URI set plus '&', '+' and ';', which have a meaning of their own inside a query string.
static constexpr hlv_escape_table_t  hlv_escape_args_table =
    hlv_escape_table("\"#%&+;<>?\\^`{|}", true);

// Leaves only letters, digits and "-._~" as they are, so the result can stand as a single
// component of a URI.
static constexpr hlv_escape_table_t  hlv_escape_uri_component_table =
    hlv_escape_table("!\"#$%&'()*+,/:;<=>?@[\\]^`{|}", true);

static constexpr hlv_escape_table_t  hlv_escape_html_table =
    hlv_escape_table("\"#%'<>\\^`{|}", true);

// '%' is not in this set, so text that already holds escapes such as %20 is not escaped twice.
static constexpr hlv_escape_table_t  hlv_escape_refresh_table =
    hlv_escape_table("\"'<>\\^`{|~", true);

/* memcached keys only forbid controls and the space; '%' keeps it reversible */
static constexpr hlv_escape_table_t  hlv_escape_memcached_table =
    hlv_escape_table("%", false);

// Indexed directly by the type argument of hlv_escape_uri(), so the order must follow the
// HLV_ESCAPE_* values.
static constexpr const uint32_t  *hlv_escape_map[] = {
    hlv_escape_uri_table.bits,
    hlv_escape_args_table.bits,
    hlv_escape_uri_component_table.bits,
    hlv_escape_html_table.bits,
    hlv_escape_refresh_table.bits,
    hlv_escape_memcached_table.bits,
    hlv_escape_memcached_table.bits
};

static_assert(sizeof(hlv_escape_table_t) == 32);
// Word 0 holds bytes 0x00 to 0x1f, so all its bits set means that every control byte in that range
// is escaped.
static_assert(hlv_escape_uri_table.bits[0] == 0xffffffff);
static_assert((hlv_escape_memcached_table.bits[3] & 0x80000000) == 0);


static constexpr u_char  hlv_hex_lower[] = "0123456789abcdef";
static constexpr u_char  hlv_hex_upper[] = "0123456789ABCDEF";


static inline bool
hlv_escape_test(const uint32_t *escape, u_char c)
{
    return escape[c >> 5] & (1u << (c & 0x1f));
}


// Measuring returns how many bytes need escaping, not the extra length as the HTML and JSON
// escapers do. Each one grows from one byte to three, so the output takes size + 2 * n: "a b%" has
// size 4 and n = 2, giving the 8 bytes of "a%20b%25". Writing returns the new end of dst. As
// output can outrun input, dst must not be the same memory as src.
uintptr_t
hlv_escape_uri(u_char *dst, u_char *src, size_t size, hlv_uint_t type)
{
    hlv_uint_t       n;
    const uint32_t  *escape;

    // The index is not checked: type must be 0 to 6.
    escape = hlv_escape_map[type];

    if (dst == NULL) {

        /* the number of bytes to escape */

        n = 0;

        while (size) {
            if (hlv_escape_test(escape, *src)) {
                n++;
            }
            src++;
            size--;
        }

        return (uintptr_t) n;
    }

    while (size) {
        if (hlv_escape_test(escape, *src)) {
            *dst++ = '%';
            *dst++ = hlv_hex_upper[*src >> 4];
            *dst++ = hlv_hex_upper[*src & 0xf];
            src++;

        } else {
            *dst++ = *src++;
        }
        size--;
    }

    return (uintptr_t) dst;
}


static inline hlv_int_t
hlv_hex_digit(u_char ch)
{
    u_char  c;

    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }

    // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', and no other byte outside those two ranges
    // lands there. 'F' is 0x46, becomes 0x66 and yields 15.
    c = (u_char) (ch | 0x20);

    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }

    return -1;
}


// Decodes %XX with a three-state machine and moves both *dst and *src to where it stopped, which
// may be before size bytes are used. The caller gets the decoded length from the new *dst. An
// escape cut off by the end of input writes nothing: "a%4" gives "a".
void
hlv_unescape_uri(u_char **dst, u_char **src, size_t size, hlv_uint_t type)
{
    u_char     *d, *s, ch, decoded;
    hlv_int_t   digit;
    enum {
        sw_usual = 0,
        sw_quoted,
        sw_quoted_second
    } state;

    d = *dst;
    s = *src;

    state = sw_usual;
    decoded = 0;

    while (size--) {

        ch = *s++;

        switch (state) {
        case sw_usual:
            // A literal '?' is copied and ends the decoding in both modes, leaving *src just after
            // it so that the arguments stay as they came. With type 0 the '?' is an ordinary byte.
            if (ch == '?'
                && (type & (HLV_UNESCAPE_URI|HLV_UNESCAPE_REDIRECT)))
            {
                *d++ = ch;
                goto done;
            }

            if (ch == '%') {
                state = sw_quoted;
                break;
            }

            *d++ = ch;
            break;

        case sw_quoted:
            digit = hlv_hex_digit(ch);

            if (digit >= 0) {
                decoded = (u_char) digit;
                state = sw_quoted_second;
                break;
            }

            /* the '%' is dropped, the byte itself is kept */
            state = sw_usual;
            *d++ = ch;
            break;

        case sw_quoted_second:
            state = sw_usual;
            digit = hlv_hex_digit(ch);

            // The state is already back to usual, so "a%4zb" comes out as "ab".
            if (digit < 0) {
                /* a broken escape is dropped whole */
                break;
            }

            // For "%2F", decoded is 2 and digit is 15: (2 << 4) + 15 = 47, which is '/'.
            ch = (u_char) ((decoded << 4) + digit);

            // Tested before the redirect bit, so it wins if both are set. Here an escaped %3F ends
            // the decoding just as a literal '?' does.
            if (type & HLV_UNESCAPE_URI) {
                *d++ = ch;

                if (ch == '?') {
                    goto done;
                }

                break;
            }

            if (type & HLV_UNESCAPE_REDIRECT) {
                if (ch == '?') {
                    *d++ = ch;
                    goto done;
                }

                // '%' itself is left out on purpose of the comparison: "%2541" stays as it is,
                // whereas decoding %25 would produce "%41", a new escape with another meaning.
                if (ch > '%' && ch < 0x7f) {
                    *d++ = ch;
                    break;
                }

                /*
                 * unsafe bytes stay escaped as they came; the output
                 * never runs ahead of the input, so this works in place
                 */
                *d++ = s[-3];
                *d++ = s[-2];
                *d++ = s[-1];
                break;
            }

            *d++ = ch;
            break;
        }
    }

done:

    *dst = d;
    *src = s;
}


// Measuring returns only the extra bytes, to be added to size: "<b>" gives 3 + 3 = 6, so the
// output takes 9. Writing returns the new end and adds no terminating NUL.
uintptr_t
hlv_escape_html(u_char *dst, u_char *src, size_t size)
{
    u_char      ch;
    hlv_uint_t  len;

    if (dst == NULL) {

        len = 0;

        while (size) {
            switch (*src++) {

            case '<':
                // The 2 taken off is the literal's NUL and the one source byte that is replaced: 5
                // - 2 = 3 more bytes.
                len += sizeof("&lt;") - 2;
                break;

            case '>':
                len += sizeof("&gt;") - 2;
                break;

            case '&':
                len += sizeof("&amp;") - 2;
                break;

            case '"':
                len += sizeof("&quot;") - 2;
                break;

            default:
                break;
            }
            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        switch (ch) {

        case '<':
            *dst++ = '&'; *dst++ = 'l'; *dst++ = 't'; *dst++ = ';';
            break;

        case '>':
            *dst++ = '&'; *dst++ = 'g'; *dst++ = 't'; *dst++ = ';';
            break;

        case '&':
            *dst++ = '&'; *dst++ = 'a'; *dst++ = 'm'; *dst++ = 'p';
            *dst++ = ';';
            break;

        case '"':
            *dst++ = '&'; *dst++ = 'q'; *dst++ = 'u'; *dst++ = 'o';
            *dst++ = 't'; *dst++ = ';';
            break;

        default:
            *dst++ = ch;
            break;
        }
        size--;
    }

    return (uintptr_t) dst;
}


/* the short escape of a control byte, or 0 when it takes \u00XX */
static inline u_char
hlv_json_short_escape(u_char ch)
{
    // No short escape uses the value 0, so the callers can test the result as a flag.
    switch (ch) {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}


// Escapes only the quote, the backslash and bytes up to 0x1f; everything above passes unchanged,
// so UTF-8 sequences stay whole. The measured value is the extra length. Both passes choose
// through hlv_json_short_escape(), which keeps measure and output in step.
uintptr_t
hlv_escape_json(u_char *dst, u_char *src, size_t size)
{
    u_char      ch, esc;
    hlv_uint_t  len;

    if (dst == NULL) {
        len = 0;

        while (size) {
            ch = *src++;

            if (ch == '\\' || ch == '"') {
                len++;

            } else if (ch <= 0x1f) {
                len += hlv_json_short_escape(ch) ? 1 : sizeof("\\u001F") - 2;
            }

            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        if (ch > 0x1f) {

            if (ch == '\\' || ch == '"') {
                *dst++ = '\\';
            }

            *dst++ = ch;

        } else {
            *dst++ = '\\';

            esc = hlv_json_short_escape(ch);

            if (esc) {
                *dst++ = esc;

            } else {
                *dst++ = 'u'; *dst++ = '0'; *dst++ = '0';
                *dst++ = hlv_hex_upper[ch >> 4];
                *dst++ = hlv_hex_upper[ch & 0xf];
            }
        }

        size--;
    }

    return (uintptr_t) dst;
}


// Writes exactly 2 * len lower-case digits without a NUL, high half first, and returns the new
// end.
u_char *
hlv_hex_dump(u_char *dst, u_char *src, size_t len)
{
    while (len--) {
        *dst++ = hlv_hex_lower[*src >> 4];
        *dst++ = hlv_hex_lower[*src++ & 0xf];
    }

    return dst;
}


/* base64, RFC 4648 */

#define HLV_BASE64_INVALID  77

struct hlv_base64_table_t {
    u_char  value[256];
};


static consteval hlv_base64_table_t
hlv_base64_decode_table(const u_char *basis)
{
    hlv_base64_table_t  t{};

    // Zero is a real value, that of 'A', so bytes outside the alphabet need a marker beyond 0-63.
    for (unsigned c = 0; c < 256; c++) {
        t.value[c] = HLV_BASE64_INVALID;
    }

    for (unsigned i = 0; i < 64; i++) {
        t.value[basis[i]] = (u_char) i;
    }

    return t;
}


static constexpr u_char  hlv_base64_basis[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static constexpr u_char  hlv_base64url_basis[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static constexpr hlv_base64_table_t  hlv_base64_decode =
    hlv_base64_decode_table(hlv_base64_basis);

static constexpr hlv_base64_table_t  hlv_base64url_decode =
    hlv_base64_decode_table(hlv_base64url_basis);

// The two alphabets differ only in their last two characters; these checks make sure that neither
// table accepts the other's.
static_assert(hlv_base64_decode.value['/'] == 63);
static_assert(hlv_base64_decode.value['-'] == HLV_BASE64_INVALID);
static_assert(hlv_base64url_decode.value['_'] == 63);
static_assert(hlv_base64url_decode.value['+'] == HLV_BASE64_INVALID);


// Turns each three bytes into four characters of six bits. dst->data must already have the room,
// hlv_base64_encoded_length() at most; dst->len is set here and no NUL is added. The output grows
// faster than the input is read, so the two buffers must be separate.
static void
hlv_encode_base64_internal(hlv_str_t *dst, hlv_str_t *src,
    const u_char *basis, bool padding)
{
    u_char  *d, *s;
    size_t   len;

    len = src->len;
    s = src->data;
    d = dst->data;

    while (len > 2) {
        *d++ = basis[(s[0] >> 2) & 0x3f];
        *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
        *d++ = basis[((s[1] & 0x0f) << 2) | (s[2] >> 6)];
        *d++ = basis[s[2] & 0x3f];

        s += 3;
        len -= 3;
    }

    if (len) {
        *d++ = basis[(s[0] >> 2) & 0x3f];

        // One leftover byte gives two characters, two give three, with the missing low bits taken
        // as zero. 'M' (0x4d) gives indexes 19 and 16, "TQ". Padding fills the group to four: one
        // '=' here and one below make "TQ==", while two leftover bytes get only the one below.
        if (len == 1) {
            *d++ = basis[(s[0] & 3) << 4];
            if (padding) {
                *d++ = '=';
            }

        } else {
            *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
            *d++ = basis[(s[1] & 0x0f) << 2];
        }

        if (padding) {
            *d++ = '=';
        }
    }

    dst->len = d - dst->data;
}


void
hlv_encode_base64(hlv_str_t *dst, hlv_str_t *src)
{
    hlv_encode_base64_internal(dst, src, hlv_base64_basis, true);
}


void
hlv_encode_base64url(hlv_str_t *dst, hlv_str_t *src)
{
    hlv_encode_base64_internal(dst, src, hlv_base64url_basis, false);
}


// Checks the whole input before writing, so on HLV_ERROR dst is unchanged. The first '=' ends the
// data and what follows it is not looked at; padding is optional for both alphabets. Empty input
// succeeds with length 0. Output never passes the reading position, so decoding in place works.
static hlv_int_t
hlv_decode_base64_internal(hlv_str_t *dst, hlv_str_t *src,
    const u_char *basis)
{
    size_t   len;
    u_char  *d, *s;

    for (len = 0; len < src->len; len++) {
        if (src->data[len] == '=') {
            break;
        }

        if (basis[src->data[len]] == HLV_BASE64_INVALID) {
            return HLV_ERROR;
        }
    }

    // A single leftover character carries six bits, too few for a byte.
    if (len % 4 == 1) {
        return HLV_ERROR;
    }

    s = src->data;
    d = dst->data;

    while (len > 3) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
        *d++ = (u_char) (basis[s[2]] << 6 | basis[s[3]]);

        s += 4;
        len -= 4;
    }

    // Two leftover characters give one byte, three give two. "TQ" has values 19 and 16: 19 << 2 |
    // 16 >> 4 = 77, which is 'M'. Spare low bits of the last character are dropped.
    if (len > 1) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
    }

    if (len > 2) {
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
    }

    dst->len = d - dst->data;

    return HLV_OK;
}


hlv_int_t
hlv_decode_base64(hlv_str_t *dst, hlv_str_t *src)
{
    return hlv_decode_base64_internal(dst, src, hlv_base64_decode.value);
}


hlv_int_t
hlv_decode_base64url(hlv_str_t *dst, hlv_str_t *src)
{
    return hlv_decode_base64_internal(dst, src, hlv_base64url_decode.value);
}


/* UTF-8 */

uint32_t
hlv_utf8_decode(u_char **p, size_t n)
{
    size_t    len, k;
    u_char   *q;
    uint32_t  u, i, valid;

    // The first byte is read before n is looked at, so n must be at least 1. On success *p moves
    // past the character, on an invalid sequence by at least one byte, and on an incomplete one it
    // stays put so that the caller can retry with more input.
    u = **p;

    if (u >= 0xf5) {
        /* no lead byte: one invalid byte, decoding resumes after it */
        (*p)++;
        return HLV_UTF8_INVALID;

    } else if (u >= 0xf0) {
        u &= 0x07;
        // The largest value that a shorter sequence can hold; a result not above it is overlong.
        valid = 0xffff;
        len = 3;

    } else if (u >= 0xe0) {
        u &= 0x0f;
        valid = 0x7ff;
        len = 2;

    } else if (u >= 0xc2) {
        u &= 0x1f;
        valid = 0x7f;
        len = 1;

    } else {
        (*p)++;
        // ASCII ends up here too, along with stray continuation bytes and 0xc0-0xc1, so callers
        // must handle bytes below 0x80 themselves.
        return HLV_UTF8_INVALID;
    }

    q = *p + 1;

    for (k = 0; k < len; k++) {

        // n counts the lead byte as well. For E2 82 with n = 2 the first continuation byte is
        // read, then k = 1 gives 2 >= 2 and the sequence is incomplete.
        if (k + 1 >= n) {
            /* all there is continues it: the rest may come later */
            return HLV_UTF8_INCOMPLETE;
        }

        i = q[k];

        if ((i & 0xc0) != 0x80) {
            /* the byte that broke it is not taken: it may start a character */
            *p = q + k;
            return HLV_UTF8_INVALID;
        }

        // E2 82 AC starts with u = 2, then becomes 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2c =
        // 0x20ac.
        u = (u << 6) | (i & 0x3f);
    }

    *p = q + len;

    /* overlong forms are refused; the caller judges what lies above 0x10FFFF */

    if (u > valid) {
        return u;
    }

    return HLV_UTF8_INVALID;
}


// Counts characters, not bytes: 'a' followed by E2 82 AC is 4 bytes and gives 2. Broken text
// yields n, which is also the result for n bytes of pure ASCII, so the return value does not
// report an error.
size_t
hlv_utf8_length(u_char *p, size_t n)
{
    u_char  *last;
    size_t   len;

    last = p + n;

    for (len = 0; p < last; len++) {

        if (*p < 0x80) {
            p++;
            continue;
        }

        // Both error values of the decoder are above 0x10ffff, so one comparison catches them
        // along with code points that are out of range.
        if (hlv_utf8_decode(&p, last - p) > 0x10ffff) {
            /* invalid UTF-8 */
            return n;
        }
    }

    return len;
}


u_char *
hlv_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len)
{
    u_char  c, *next;

    if (n == 0) {
        return dst;
    }

    while (--n && len) {

        c = *src;

        if (c < 0x80) {
            *dst = c;

            // The NUL has just been copied, so the returned pointer addresses the terminator, as
            // it does on the path at the end.
            if (c == '\0') {
                return dst;
            }

            dst++;
            src++;
            len--;

            continue;
        }

        // Decoding moves a copy of the pointer. src still marks the start of the character, so a
        // bad sequence is left out entirely and a good one is copied as the bytes from src to
        // next.
        next = src;

        if (hlv_utf8_decode(&next, len) > 0x10ffff) {
            /* invalid or incomplete UTF-8 ends the copy */
            break;
        }

        while (src < next) {
            *dst++ = *src++;
            len--;
        }
    }

    *dst = '\0';

    return dst;
}


/*
 * Text from outside for a quoted error-log message: printable ASCII is
 * kept, every other byte (and the quote and backslash) becomes \xHH, so
 * that no one can break a log line or send escape sequences to whoever
 * reads it.  Writes up to end, never half an escape; returns the new end.
 */
u_char *
hlv_escape_log_text(u_char *dst, u_char *end, u_char *src, size_t size)
{
    u_char  ch;

    static constexpr u_char  hex[] = "0123456789abcdef";

    // Asks for four bytes even before a plain character, so up to three bytes at the end can stay
    // unused: with room for 6, "abcd" is cut to "abc". No NUL is written, and the result does not
    // tell whether text was left out.
    while (size && end - dst >= 4) {
        ch = *src++;
        size--;

        if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
            *dst++ = ch;
            continue;
        }

        *dst++ = '\\';
        *dst++ = 'x';
        *dst++ = hex[ch >> 4];
        *dst++ = hex[ch & 0xf];
    }

    return dst;
}
