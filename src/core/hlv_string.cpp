/*
 * Low-level text and byte routines: bounded copying, a printf-style formatter, comparisons and
 * searches, number parsers, a small sort and a string-keyed red-black tree. The formatter turns
 * numbers into text through hlv_sprintf_num() and strings through hlv_hex_or_copy(); both return
 * the position after the last byte written, so output can be chained. The parsers take digits
 * without a sign, which leaves -1 free to mean an empty, malformed or overflowing input. Tree
 * insertion and lookup rely on one shared ordering and have to change together.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static u_char *hlv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64,
    u_char zero, hlv_uint_t hexadecimal, hlv_uint_t width);
static u_char *hlv_hex_or_copy(u_char *buf, u_char *last, u_char *src,
    size_t len, hlv_uint_t hexadecimal);


// Converts exactly n bytes, does not stop at NUL and adds no terminator. Each byte is read before
// its place is written, so dst may equal src.
void
hlv_strlow(u_char *dst, u_char *src, size_t n)
{
    while (n) {
        *dst = hlv_tolower(*src);
        dst++;
        src++;
        n--;
    }
}


// Never reads beyond p[n - 1], so p need not be terminated; n itself is the answer when no NUL
// turns up.
size_t
hlv_strnlen(u_char *p, size_t n)
{
    size_t  i;

    for (i = 0; i < n; i++) {

        if (p[i] == '\0') {
            return i;
        }
    }

    return n;
}


// Copies a terminated string into a buffer of n bytes, cutting it if needed. The result points at
// the terminating NUL, so another copy can continue from there. With n = 4 and "abcdef" the buffer
// gets "abc" plus NUL and dst + 3 is returned. With n = 0 nothing is written, not even the NUL.
u_char *
hlv_cpystrn(u_char *dst, u_char *src, size_t n)
{
    if (n == 0) {
        return dst;
    }

    // The decrement comes first to keep one byte back for the NUL: n = 4 gives three passes.
    while (--n) {
        *dst = *src;

        if (*dst == '\0') {
            return dst;
        }

        dst++;
        src++;
    }

    *dst = '\0';

    return dst;
}


u_char *
hlv_pstrdup(hlv_pool_t *pool, hlv_str_t *src)
{
    u_char  *dst;

    // The copy is src->len bytes with no terminator, so the caller has to carry the length along.
    // The memory belongs to the pool.
    dst = hlv_pnalloc_type<u_char>(pool, src->len);
    if (dst == NULL) {
        return NULL;
    }

    /* an empty string may have no data at all */
    if (src->len) {
        hlv_memcpy(dst, src->data, src->len);
    }

    return dst;
}


void
hlv_explicit_memzero(void *buf, size_t n)
{
    /* an empty secret may have no buffer at all */
    if (n == 0) {
        return;
    }

    hlv_memzero(buf, n);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The empty asm takes buf as input and claims to touch memory, so the compiler must assume the
    // zeroes are read. Without it, clearing a buffer that is never used again could be dropped as
    // a dead store.
    __asm__ __volatile__("" : : "r"(buf) : "memory");
}


// Returns the position after the last byte written. No terminator is added unless the format asks
// for one with %Z.
u_char *
hlv_slprintf_unchecked(u_char *buf, u_char *last, const char *fmt, ...)
{
    u_char   *p;
    va_list   args;

    va_start(args, fmt);
    p = hlv_vslprintf(buf, last, fmt, args);
    va_end(args);

    return p;
}


// Expands fmt into the space from buf up to, but not including, last. Output that does not fit is
// cut off without an error. The loop condition guarantees one free byte at the start of a
// directive, which is why a sign or a single character is stored without its own check; anything
// longer goes through a helper that takes last.
u_char *
hlv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args)
{
    u_char                *p, zero;
    int                    d;
    double                 f;
    size_t                 slen;
    int64_t                i64;
    uint64_t               ui64, frac;
    hlv_msec_t             ms;
    hlv_uint_t             width, sign, hex, max_width, frac_width, scale, n;
    hlv_str_t             *v;
    hlv_variable_value_t  *vv;

    while (*fmt && buf < last) {

        if (*fmt == '%') {

            i64 = 0;
            ui64 = 0;

            // A leading 0 selects zero padding but is not skipped here. The width loop then reads
            // it as a harmless leading digit: "%02d" gives zero = '0' and width = 2.
            zero = (u_char) ((*++fmt == '0') ? '0' : ' ');
            width = 0;
            sign = 1;
            hex = 0;
            max_width = 0;
            frac_width = 0;
            // The largest size_t means that no "*" length was given, so %s has to measure the
            // string itself.
            slen = (size_t) -1;

            while (*fmt >= '0' && *fmt <= '9') {
                width = width * 10 + (*fmt++ - '0');
            }


            // Collects modifiers until a character that is not one. Here continue reads a further
            // modifier, while break leaves the switch and then the loop. Modifiers can be
            // combined, but the width digits must come before them.
            for ( ;; ) {
                switch (*fmt) {

                case 'u':
                    sign = 0;
                    fmt++;
                    continue;

                // Only %i and %A look at this flag; they then pad to HLV_INT_T_LEN columns,
                // overriding an explicit width.
                case 'm':
                    max_width = 1;
                    fmt++;
                    continue;

                case 'X':
                    hex = 2;
                    sign = 0;
                    fmt++;
                    continue;

                case 'x':
                    hex = 1;
                    sign = 0;
                    fmt++;
                    continue;

                // This break ends modifier parsing, so the precision has to be the last thing
                // before the conversion letter, as in "%.3f".
                case '.':
                    fmt++;

                    while (*fmt >= '0' && *fmt <= '9') {
                        frac_width = frac_width * 10 + (*fmt++ - '0');
                    }

                    break;

                // Takes a size_t from the arguments, ahead of the string pointer. An int passed
                // here would be read with the wrong type.
                case '*':
                    slen = va_arg(args, size_t);
                    fmt++;
                    continue;

                default:
                    break;
                }

                break;
            }


            switch (*fmt) {

            // Takes a pointer to the string structure, not the structure itself. With x or X the
            // bytes are dumped as hex: "%xV" of "AB" gives "4142".
            case 'V':
                v = va_arg(args, hlv_str_t *);

                buf = hlv_hex_or_copy(buf, last, v->data, v->len, hex);
                fmt++;

                continue;

            case 'v':
                vv = va_arg(args, hlv_variable_value_t *);

                buf = hlv_hex_or_copy(buf, last, vv->data, vv->len, hex);
                fmt++;

                continue;

            case 's':
                p = va_arg(args, u_char *);

                // Only this path needs a terminated string; with "%*s" the length comes from the
                // caller.
                if (slen == (size_t) -1) {
                    slen = hlv_strlen(p);
                }

                buf = hlv_hex_or_copy(buf, last, p, slen, hex);
                fmt++;

                continue;

            case 'O':
                i64 = (int64_t) va_arg(args, off_t);
                // Signedness is fixed by the type here, so it is restored even after x has cleared
                // it: "%xO" of -16 gives "-10".
                sign = 1;
                break;

            case 'P':
                i64 = (int64_t) va_arg(args, pid_t);
                sign = 1;
                break;

            case 'T':
                i64 = (int64_t) va_arg(args, time_t);
                sign = 1;
                break;

            case 'M':
                ms = (hlv_msec_t) va_arg(args, hlv_msec_t);
                // A value of -1 is printed as "-1" rather than as the huge unsigned number with
                // the same bits.
                if ((hlv_msec_int_t) ms == -1) {
                    sign = 1;
                    i64 = -1;
                } else {
                    sign = 0;
                    ui64 = (uint64_t) ms;
                }
                break;

            case 'z':
                if (sign) {
                    i64 = (int64_t) va_arg(args, ssize_t);
                } else {
                    ui64 = (uint64_t) va_arg(args, size_t);
                }
                break;

            case 'i':
                if (sign) {
                    i64 = (int64_t) va_arg(args, hlv_int_t);
                } else {
                    ui64 = (uint64_t) va_arg(args, hlv_uint_t);
                }

                if (max_width) {
                    width = HLV_INT_T_LEN;
                }

                break;

            case 'd':
                if (sign) {
                    i64 = (int64_t) va_arg(args, int);
                } else {
                    ui64 = (uint64_t) va_arg(args, u_int);
                }
                break;

            case 'l':
                if (sign) {
                    i64 = (int64_t) va_arg(args, long);
                } else {
                    ui64 = (uint64_t) va_arg(args, u_long);
                }
                break;

            case 'D':
                if (sign) {
                    i64 = (int64_t) va_arg(args, int32_t);
                } else {
                    ui64 = (uint64_t) va_arg(args, uint32_t);
                }
                break;

            case 'L':
                if (sign) {
                    i64 = va_arg(args, int64_t);
                } else {
                    ui64 = va_arg(args, uint64_t);
                }
                break;

            case 'A':
                if (sign) {
                    i64 = (int64_t) va_arg(args, hlv_atomic_int_t);
                } else {
                    ui64 = (uint64_t) va_arg(args, hlv_atomic_uint_t);
                }

                if (max_width) {
                    width = HLV_INT_T_LEN;
                }

                break;

            case 'f':
                f = va_arg(args, double);

                if (f < 0) {
                    *buf++ = '-';
                    f = -f;
                }

                // Takes the integer part by truncation. Without a precision nothing is rounded, so
                // 2.9 prints as "2".
                ui64 = (int64_t) f;
                frac = 0;

                if (frac_width) {

                    scale = 1;
                    for (n = frac_width; n; n--) {
                        scale *= 10;
                    }

                    // Scales the fraction to an integer and rounds it by adding one half. For
                    // 3.14159 with "%.2f", scale is 100 and 14.159 + 0.5 truncates to 14.
                    frac = (uint64_t) ((f - (double) ui64) * scale + 0.5);

                    // Rounding can fill the whole fraction. For 1.999 with "%.2f" frac becomes
                    // 100, which equals scale, so the carry makes the result "2.00" instead of
                    // "1.100".
                    if (frac == scale) {
                        ui64++;
                        frac = 0;
                    }
                }

                buf = hlv_sprintf_num(buf, last, ui64, zero, 0, width);

                if (frac_width) {
                    if (buf < last) {
                        *buf++ = '.';
                    }

                    // Padding with zeroes to the precision keeps the place value: 1.05 with "%.2f"
                    // has frac = 5 and must print as "05".
                    buf = hlv_sprintf_num(buf, last, frac, '0', 0, frac_width);
                }

                fmt++;

                continue;

            case 'r':
                i64 = (int64_t) va_arg(args, rlim_t);
                sign = 1;
                break;

            // Pointers are uppercase hex padded with zeroes to the full pointer size, 16 digits
            // for 8-byte pointers, without a 0x prefix.
            case 'p':
                ui64 = (uintptr_t) va_arg(args, void *);
                hex = 2;
                sign = 0;
                zero = '0';
                width = 2 * sizeof(void *);
                break;

            case 'c':
                d = va_arg(args, int);
                *buf++ = (u_char) (d & 0xff);
                fmt++;

                continue;

            // The usual way to terminate the output, since the formatter does not do so itself. It
            // needs room like any other character, so a result that fills the buffer earlier stays
            // unterminated.
            case 'Z':
                *buf++ = '\0';
                fmt++;

                continue;

            case 'N':
                *buf++ = LF;
                fmt++;

                continue;

            case '%':
                *buf++ = '%';
                fmt++;

                continue;

            case '\0':
                /* a directive cut off by the end of the format */
                return buf;

            // An unknown letter is copied without its percent sign and takes no argument of its
            // own: "%q" prints "q".
            default:
                *buf++ = *fmt++;

                continue;
            }

            if (sign) {
                if (i64 < 0) {
                    *buf++ = '-';
                    // Negating in unsigned arithmetic also works for the smallest int64_t, whose
                    // magnitude 9223372036854775808 does not fit the signed type.
                    ui64 = (uint64_t) 0 - (uint64_t) i64;

                } else {
                    ui64 = (uint64_t) i64;
                }
            }

            buf = hlv_sprintf_num(buf, last, ui64, zero, hex, width);

            fmt++;

        } else {
            *buf++ = *fmt++;
        }
    }

    return buf;
}


/*
 * A number as "%O" or "%xO" would write it, for the hot paths that write
 * a number or two and need no format string parsed
 */

u_char *
hlv_write_int(u_char *buf, int64_t n, hlv_uint_t hexadecimal)
{
    uint64_t  ui64;

    if (n < 0) {
        *buf++ = '-';
        ui64 = (uint64_t) 0 - (uint64_t) n;

    } else {
        ui64 = (uint64_t) n;
    }

    // The limit is computed from buf, not from the caller's real buffer end, so the caller must
    // provide room for the longest number in advance. No terminator is written.
    return hlv_sprintf_num(buf, buf + HLV_INT64_LEN, ui64, ' ',
                           hexadecimal, 0);
}


// Writes src as is when hexadecimal is 0, as lowercase hex for 1 and as uppercase hex otherwise.
static u_char *
hlv_hex_or_copy(u_char *buf, u_char *last, u_char *src, size_t len,
    hlv_uint_t hexadecimal)
{
    static const u_char  hex[] = "0123456789abcdef";
    static const u_char  HEX[] = "0123456789ABCDEF";

    const u_char  *digits;

    if (hexadecimal == 0) {
        len = hlv_min(((size_t) (last - buf)), len);

        /* an empty string may point nowhere, which memcpy() may not take */
        return len ? hlv_cpymem(buf, src, len) : buf;
    }

    digits = (hexadecimal == 1) ? hex : HEX;

    // Only whole pairs are written, so a byte is never cut in half: with 5 bytes of room, two
    // source bytes give 4 digits and the last place stays unused.
    while (len-- && buf + 2 <= last) {
        *buf++ = digits[*src >> 4];
        *buf++ = digits[*src++ & 0xf];
    }

    return buf;
}


// Builds the digits backwards from the end of temp, as the lowest digit comes out first, then pads
// and copies them to buf. The width is a minimum: longer numbers are not shortened by it, only by
// last.
static u_char *
hlv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64, u_char zero,
    hlv_uint_t hexadecimal, hlv_uint_t width)
{
    u_char         *p, temp[HLV_INT64_LEN + 1];
    size_t          len;
    uint32_t        ui32;
    static u_char   hex[] = "0123456789abcdef";
    static u_char   HEX[] = "0123456789ABCDEF";

    p = temp + HLV_INT64_LEN;

    if (hexadecimal == 0) {

        if (ui64 <= (uint64_t) HLV_MAX_UINT32_VALUE) {

            /* 32-bit division is much cheaper where the value allows it */

            ui32 = (uint32_t) ui64;

            // Testing after the first digit makes zero print as "0" instead of as nothing.
            do {
                *--p = (u_char) (ui32 % 10 + '0');
            } while (ui32 /= 10);

        } else {
            do {
                *--p = (u_char) (ui64 % 10 + '0');
            } while (ui64 /= 10);
        }

    } else if (hexadecimal == 1) {

        do {
            *--p = hex[(uint32_t) (ui64 & 0xf)];
        } while (ui64 >>= 4);

    } else { /* hexadecimal == 2 */

        do {
            *--p = HEX[(uint32_t) (ui64 & 0xf)];
        } while (ui64 >>= 4);
    }

    len = (temp + HLV_INT64_LEN) - p;

    while (len++ < width && buf < last) {
        *buf++ = zero;
    }

    // The padding loop has used len as its counter, so the digit count is worked out again. For 7
    // with width 3, len starts at 1 and ends at 4 after two pads.
    len = (temp + HLV_INT64_LEN) - p;

    // When space runs out the leading digits are kept and the trailing ones are lost.
    if (buf + len > last) {
        len = last - buf;
    }

    return hlv_cpymem(buf, p, len);
}


// Both strings must be terminated. Only ASCII letters are folded, and to lowercase, so '_' (0x5f)
// sorts before every letter.
hlv_int_t
hlv_strcasecmp(u_char *s1, u_char *s2)
{
    hlv_uint_t  c1, c2;

    for ( ;; ) {
        c1 = (hlv_uint_t) *s1++;
        c2 = (hlv_uint_t) *s2++;

        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        if (c1 == c2) {

            if (c1) {
                continue;
            }

            return 0;
        }

        return c1 - c2;
    }
}


// Stops at n bytes, at the first difference or at a NUL common to both strings, so n may exceed
// their lengths. With n = 0 the strings count as equal.
hlv_int_t
hlv_strncasecmp(u_char *s1, u_char *s2, size_t n)
{
    hlv_uint_t  c1, c2;

    while (n) {
        c1 = (hlv_uint_t) *s1++;
        c2 = (hlv_uint_t) *s2++;

        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        if (c1 == c2) {

            if (c1) {
                n--;
                continue;
            }

            return 0;
        }

        return c1 - c2;
    }

    return 0;
}


// Finds the terminated string s2 within the first len bytes of s1, giving up at a NUL in s1. It
// scans for the first character of s2 and then compares the rest, so s2 must not be empty.
u_char *
hlv_strnstr(u_char *s1, char *s2, size_t len)
{
    u_char  c1, c2;
    size_t  n;

    c2 = *(u_char *) s2++;

    n = hlv_strlen(s2);

    do {
        do {
            if (len-- == 0) {
                return NULL;
            }

            c1 = *s1++;

            if (c1 == 0) {
                return NULL;
            }

        } while (c1 != c2);

        // Here len is what remains after the matched first character. If the other n characters do
        // not fit, no later start can fit either.
        if (n > len) {
            return NULL;
        }

    } while (hlv_strncmp(s1, (u_char *) s2, n) != 0);

    // s1 already stands one past the first matched character, hence the step back.
    return --s1;
}


// Here n is the length of s2 without its first character, which is matched separately: pass 2 to
// find "abc". s1 must be terminated, as no other limit applies.
u_char *
hlv_strstrn(u_char *s1, char *s2, size_t n)
{
    u_char  c1, c2;

    c2 = *(u_char *) s2++;

    do {
        do {
            c1 = *s1++;

            if (c1 == 0) {
                return NULL;
            }

        } while (c1 != c2);

    } while (hlv_strncmp(s1, (u_char *) s2, n) != 0);

    return --s1;
}


// As with hlv_strstrn(), n leaves out the first character of s2 and s1 must be terminated; letter
// case is ignored.
u_char *
hlv_strcasestrn(u_char *s1, char *s2, size_t n)
{
    hlv_uint_t  c1, c2;

    c2 = (hlv_uint_t) *s2++;
    c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

    do {
        do {
            c1 = (hlv_uint_t) *s1++;

            if (c1 == 0) {
                return NULL;
            }

            c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;

        } while (c1 != c2);

    } while (hlv_strncasecmp(s1, (u_char *) s2, n) != 0);

    return --s1;
}


// Searches the range from s1 up to last, which needs no terminator. Again n is the length of s2
// less one.
u_char *
hlv_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n)
{
    hlv_uint_t  c1, c2;

    c2 = (hlv_uint_t) *s2++;
    c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

    // A match takes n + 1 bytes, so a range of n bytes or fewer cannot hold one. This also keeps
    // the subtraction below from moving last before s1.
    if ((size_t) (last - s1) <= n) {
        return NULL;
    }

    // From here on last bounds the start of a match, so the comparison stays inside the range.
    // With 10 bytes and n = 2, starts 0 to 7 are tried.
    last -= n;

    do {
        do {
            if (s1 >= last) {
                return NULL;
            }

            c1 = (hlv_uint_t) *s1++;

            c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;

        } while (c1 != c2);

    } while (hlv_strncasecmp(s1, s2, n) != 0);

    return --s1;
}


// Compares from the last byte backwards, which finds differences quickly in strings with a common
// prefix. Both must have n readable bytes, as NUL does not stop it. The sign comes from the last
// differing position: "abc" against "bbb" is positive because 'c' > 'b'.
hlv_int_t
hlv_rstrncmp(u_char *s1, u_char *s2, size_t n)
{
    if (n == 0) {
        return 0;
    }

    n--;

    for ( ;; ) {
        if (s1[n] != s2[n]) {
            return s1[n] - s2[n];
        }

        if (n == 0) {
            return 0;
        }

        n--;
    }
}


// Folds to uppercase, unlike hlv_strcasecmp(), so '_' sorts after the letters here. The two orders
// must not be mixed in one sorted structure.
hlv_int_t
hlv_rstrncasecmp(u_char *s1, u_char *s2, size_t n)
{
    u_char  c1, c2;

    if (n == 0) {
        return 0;
    }

    n--;

    for ( ;; ) {
        c1 = s1[n];
        if (c1 >= 'a' && c1 <= 'z') {
            c1 -= 'a' - 'A';
        }

        c2 = s2[n];
        if (c2 >= 'a' && c2 <= 'z') {
            c2 -= 'a' - 'A';
        }

        if (c1 != c2) {
            return c1 - c2;
        }

        if (n == 0) {
            return 0;
        }

        n--;
    }
}


// Orders byte strings of different lengths. If the common part is equal, the shorter one comes
// first: "ab" against "abc" gives -1.
hlv_int_t
hlv_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2)
{
    size_t     n;
    hlv_int_t  m, z;

    if (n1 <= n2) {
        n = n1;
        z = -1;

    } else {
        n = n2;
        z = 1;
    }

    m = hlv_memcmp(s1, s2, n);

    if (m || n1 == n2) {
        return m;
    }

    return z;
}


// Ignores case and sorts a dot before other printable characters, which keeps a name next to its
// subdomains.
hlv_int_t
hlv_dns_strcmp(u_char *s1, u_char *s2)
{
    hlv_uint_t  c1, c2;

    for ( ;; ) {
        c1 = (hlv_uint_t) *s1++;
        c2 = (hlv_uint_t) *s2++;

        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        if (c1 == c2) {

            if (c1) {
                continue;
            }

            return 0;
        }

        /* in ASCII '.' > '-', but we need '.' to be the lowest character */

        c1 = (c1 == '.') ? ' ' : c1;
        // The space stands in for the dot only once a difference is found. It is below '-' but
        // still above NUL, so "a" < "a.b" < "a-b".
        c2 = (c2 == '.') ? ' ' : c2;

        return c1 - c2;
    }
}


// Case-sensitive comparison that puts a directory's contents right after it: "a/b" sorts before
// "a-b", although '-' is below '/' in ASCII.
hlv_int_t
hlv_filename_cmp(u_char *s1, u_char *s2, size_t n)
{
    hlv_uint_t  c1, c2;

    while (n) {
        c1 = (hlv_uint_t) *s1++;
        c2 = (hlv_uint_t) *s2++;

        if (c1 == c2) {

            if (c1) {
                n--;
                continue;
            }

            return 0;
        }

        /* we need '/' to be the lowest character */

        if (c1 == 0 || c2 == 0) {
            // The end of a string must be handled before '/' is mapped to 0; otherwise "a" and
            // "a/" would compare as equal.
            return c1 - c2;
        }

        c1 = (c1 == '/') ? 0 : c1;
        c2 = (c2 == '/') ? 0 : c2;

        return c1 - c2;
    }

    return 0;
}


/* one loop serves every decimal converter: they differ only in type */
static int64_t
hlv_atoi64(u_char *line, size_t n)
{
    int64_t  value, cutoff, cutlim;

    if (n == 0) {
        return -1;
    }

    // Splits the maximum into its leading digits and its last digit, so overflow is detected
    // before the multiplication. If the maximum is 9223372036854775807, a value of
    // 922337203685477580 may still take a digit up to 7.
    cutoff = HLV_MAX_INT_T_VALUE / 10;
    cutlim = HLV_MAX_INT_T_VALUE % 10;

    for (value = 0; n--; line++) {
        if (*line < '0' || *line > '9') {
            return -1;
        }

        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return -1;
        }

        value = value * 10 + (*line - '0');
    }

    return value;
}


hlv_int_t
hlv_atoi(u_char *line, size_t n)
{
    return (hlv_int_t) hlv_atoi64(line, n);
}


ssize_t
hlv_atosz(u_char *line, size_t n)
{
    return (ssize_t) hlv_atoi64(line, n);
}


off_t
hlv_atoof(u_char *line, size_t n)
{
    return (off_t) hlv_atoi64(line, n);
}


time_t
hlv_atotm(u_char *line, size_t n)
{
    return (time_t) hlv_atoi64(line, n);
}


// Parses a decimal fraction as an integer scaled by 10 to the power of point. "10.5" with point =
// 2 gives 1050: the digits make 105, one place is used up, and the final loop multiplies by 10
// once more.
hlv_int_t
hlv_atofp(u_char *line, size_t n, size_t point)
{
    hlv_int_t   value, cutoff, cutlim;
    hlv_uint_t  dot;

    if (n == 0 || point == 0) {
        return -1;
    }

    cutoff = HLV_MAX_INT_T_VALUE / 10;
    cutlim = HLV_MAX_INT_T_VALUE % 10;

    dot = 0;

    for (value = 0; n--; line++) {

        if (*line == '.') {
            if (dot) {
                return -1;
            }

            dot = 1;
            continue;
        }

        if (*line < '0' || *line > '9') {
            return -1;
        }

        // point was not zero on entry, so it can only be zero here after that many fraction
        // digits. "10.555" with point = 2 is therefore rejected, not rounded.
        if (point == 0) {
            return -1;
        }

        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return -1;
        }

        value = value * 10 + (*line - '0');
        // dot is 0 before the decimal point and 1 after it, so only fraction digits use up places.
        point -= dot;
    }

    while (point--) {
        // The appended digit is 0, so comparing with cutoff is enough and cutlim is not needed.
        if (value > cutoff) {
            return -1;
        }

        value = value * 10;
    }

    return value;
}


// Accepts hex digits in either case but no "0x" prefix. "1F" gives 1 * 16 + 15 = 31.
hlv_int_t
hlv_hextoi(u_char *line, size_t n)
{
    u_char     c, ch;
    hlv_int_t  value, cutoff;

    if (n == 0) {
        return -1;
    }

    // The maximum ends in four one bits, so a value up to cutoff can take any further hex digit;
    // no last-digit check is needed.
    cutoff = HLV_MAX_INT_T_VALUE / 16;

    for (value = 0; n--; line++) {
        if (value > cutoff) {
            return -1;
        }

        ch = *line;

        if (ch >= '0' && ch <= '9') {
            value = value * 16 + (ch - '0');
            continue;
        }

        // Setting bit 0x20 maps 'A'-'F' to 'a'-'f', so one range test covers both cases.
        c = (u_char) (ch | 0x20);

        if (c >= 'a' && c <= 'f') {
            value = value * 16 + (c - 'a' + 10);
            continue;
        }

        return -1;
    }

    return value;
}


/*
 * Stable insertion sort by swapping neighbours through a small stack
 * buffer, so that it needs no heap temporary and cannot fail.
 */

static void
hlv_sort_swap(u_char *a, u_char *b, size_t size)
{
    u_char  tmp[64];
    size_t  n;

    // Elements larger than tmp are exchanged piecewise: 100 bytes go as 64 and then 36.
    while (size) {
        n = hlv_min(size, sizeof(tmp));
        hlv_memcpy(tmp, a, n);
        hlv_memcpy(a, b, n);
        hlv_memcpy(b, tmp, n);
        a += n;
        b += n;
        size -= n;
    }
}


// Time grows with the square of n in the worst case, so this suits short or nearly sorted arrays.
// Elements are moved as raw bytes, so pointers to them do not follow. With n of 0 or 1 cmp is not
// called.
void
hlv_sort(void *base, size_t n, size_t size,
    hlv_int_t (*cmp)(const void *, const void *))
{
    u_char  *p1, *p2;

    for (p1 = (u_char *) base + size;
         p1 < (u_char *) base + n * size;
         p1 += size)
    {
        // Moves the new element left past strictly greater ones; stopping at equality is what
        // keeps the sort stable. For 3, 1, 2 the array becomes 1, 3, 2 and then 1, 2, 3.
        for (p2 = p1;
             p2 > (u_char *) base && cmp(p2 - size, p2) > 0;
             p2 -= size)
        {
            hlv_sort_swap(p2 - size, p2, size);
        }
    }
}


// Orders nodes by key, then length, then bytes, exactly as hlv_str_rbtree_lookup() descends. If
// the two differ, existing strings can no longer be found.
void
hlv_str_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *node, hlv_rbtree_node_t *temp) {
            hlv_str_node_t  *n, *t;

            if (node->key != temp->key) {
                return node->key < temp->key;
            }

            // The casts require that the nodes in this tree are hlv_str_node_t with the tree node
            // at the start.
            n = (hlv_str_node_t *) node;
            t = (hlv_str_node_t *) temp;

            if (n->str.len != t->str.len) {
                return n->str.len < t->str.len;
            }

            return hlv_memcmp(n->str.data, t->str.data, n->str.len) < 0;
        });
}


// hash must be computed the same way as the key of the inserted nodes. Returns the node stored in
// the tree, not a copy, or NULL.
hlv_str_node_t *
hlv_str_rbtree_lookup(hlv_rbtree_t *rbtree, hlv_str_t *val, uint32_t hash)
{
    hlv_int_t           rc;
    hlv_str_node_t     *n;
    hlv_rbtree_node_t  *node, *sentinel;

    node = rbtree->root;
    sentinel = rbtree->sentinel;

    while (node != sentinel) {

        n = (hlv_str_node_t *) node;

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        // Colliding hashes are told apart by length first. That avoids most byte comparisons and
        // ensures that hlv_memcmp() below sees two strings of equal length.
        if (val->len != n->str.len) {
            node = (val->len < n->str.len) ? node->left : node->right;
            continue;
        }

        rc = hlv_memcmp(val->data, n->str.data, val->len);

        if (rc < 0) {
            node = node->left;
            continue;
        }

        if (rc > 0) {
            node = node->right;
            continue;
        }

        return n;
    }

    return NULL;
}
