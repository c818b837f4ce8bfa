/*
 * Holds the counted string type, byte and integer helpers, and a printf family whose formats are
 * checked while compiling. hlv_sprintf(), hlv_snprintf() and hlv_slprintf() take the format as an
 * hlv_fmt_t, whose consteval constructor runs hlv_fmt_verify() over the text and the argument
 * types. At run time the plain pointer goes on to hlv_slprintf_unchecked(), and the three differ
 * just in the end of buffer they pass. The letters in hlv_fmt_verify() have to match those the
 * formatter reads, or the arguments go out of step.
 */
#ifndef HLV_STRING_H_INCLUDED_
#define HLV_STRING_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_string.h>"
#include <the build stops at the error above>
#endif

#include <type_traits>

HLV_C_BEGIN

typedef struct {
    size_t      len;
    u_char     *data;
} hlv_str_t;

typedef struct {
    hlv_str_t   key;
    hlv_str_t   value;
} hlv_keyval_t;

typedef struct {
    /* The length shares 32 bits with the four flags, so it can hold at most 2^28 - 1 = 268435455
       bytes. */
    unsigned    len:28;

    unsigned    valid:1;
    unsigned    no_cacheable:1;
    unsigned    not_found:1;
    unsigned    escape:1;

    u_char     *data;
} hlv_variable_value_t;

/* sizeof needs a literal or an array here; given a pointer it would measure the pointer, not the
   text. */
#define hlv_string(str)     { sizeof(str) - 1, (u_char *) str }
#define hlv_null_string     { 0, NULL }
#define hlv_str_set(str, text)                                               \
    (str)->len = sizeof(text) - 1; (str)->data = (u_char *) text
#define hlv_str_null(str)   (str)->len = 0; (str)->data = NULL

/* ASCII only: a byte outside A-Z (or a-z) comes back as it is */

static inline constexpr u_char
hlv_tolower(u_char c)
{
    return (c >= 'A' && c <= 'Z') ? (u_char) (c | 0x20) : c;
}


static inline constexpr u_char
hlv_toupper(u_char c)
{
    return (c >= 'a' && c <= 'z') ? (u_char) (c & ~0x20) : c;
}


void hlv_strlow(u_char *dst, u_char *src, size_t n);

/* These wrappers only cast. The C functions behind strlen() and strstr() stop at a NUL, so a
   counted string that has none after its data must not be passed to them. */
#define hlv_strncmp(s1, s2, n)  strncmp((const char *) s1, (const char *) s2, n)
#define hlv_strcmp(s1, s2)  strcmp((const char *) s1, (const char *) s2)
#define hlv_strstr(s1, s2)  strstr((const char *) s1, (const char *) s2)
#define hlv_strlen(s)       strlen((const char *) s)

size_t hlv_strnlen(u_char *p, size_t n);

#define hlv_strchr(s1, c)   strchr((const char *) s1, (int) c)

/* Searches from p up to but not including last, so an empty range gives NULL and a NUL is a byte
   like any other. */
static inline u_char *
hlv_strlchr(u_char *p, u_char *last, u_char c)
{
    while (p < last) {

        if (*p == c) {
            return p;
        }

        p++;
    }

    return NULL;
}

#define hlv_memzero(buf, n)       (void) memset(buf, 0, n)
#define hlv_memset(buf, c, n)     (void) memset(buf, c, n)

void hlv_explicit_memzero(void *buf, size_t n);

#define hlv_memcpy(dst, src, n)   (void) memcpy(dst, src, n)
/* Returns the byte after the copy, which lets writes be chained; n is expanded twice and must have
   no side effects. */
#define hlv_cpymem(dst, src, n)   (((u_char *) memcpy(dst, src, n)) + (n))
#define hlv_memmove(dst, src, n)  (void) memmove(dst, src, n)
#define hlv_movemem(dst, src, n)  (((u_char *) memmove(dst, src, n)) + (n))
#define hlv_memcmp(s1, s2, n)     memcmp((const char *) s1, (const char *) s2, n)

u_char *hlv_cpystrn(u_char *dst, u_char *src, size_t n);
u_char *hlv_pstrdup(hlv_pool_t *pool, hlv_str_t *src);


/* big-endian integers of wire and file formats; a put returns the end */

static inline uint32_t
hlv_get_be16(const u_char *p)
{
    return ((uint32_t) p[0] << 8) | p[1];
}

static inline uint32_t
hlv_get_be32(const u_char *p)
{
    /* The shifted bytes are widened first: a u_char promotes to int, and 0x80 << 24 would not fit
       a signed int. */
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16)
           | ((uint32_t) p[2] << 8) | p[3];
}

static inline uint64_t
hlv_get_be64(const u_char *p)
{
    return ((uint64_t) hlv_get_be32(p) << 32) | hlv_get_be32(p + 4);
}

static inline u_char *
hlv_put_be16(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 8);
    p[1] = (u_char) v;
    return p + 2;
}

static inline u_char *
hlv_put_be32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
    return p + 4;
}

static inline u_char *
hlv_put_be64(u_char *p, uint64_t v)
{
    return hlv_put_be32(hlv_put_be32(p, (uint32_t) (v >> 32)), (uint32_t) v);
}

/*
 * The unchecked entry points: callers go through the templates below,
 * which check every directive against its argument at compile time.
 */
u_char *hlv_slprintf_unchecked(u_char *buf, u_char *last, const char *fmt, ...);
u_char *hlv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args);
#define hlv_vsnprintf(buf, max, fmt, args)                                   \
    hlv_vslprintf(buf, buf + (max), fmt, args)

/* a number in decimal (hexadecimal 0) or lower-case hex (1); a '-' first
 * when negative; at most HLV_INT64_LEN + 1 bytes */
u_char *hlv_write_int(u_char *buf, int64_t n, hlv_uint_t hexadecimal);

hlv_int_t hlv_strcasecmp(u_char *s1, u_char *s2);
hlv_int_t hlv_strncasecmp(u_char *s1, u_char *s2, size_t n);

u_char *hlv_strnstr(u_char *s1, char *s2, size_t n);

u_char *hlv_strstrn(u_char *s1, char *s2, size_t n);
u_char *hlv_strcasestrn(u_char *s1, char *s2, size_t n);
u_char *hlv_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n);

hlv_int_t hlv_rstrncmp(u_char *s1, u_char *s2, size_t n);
hlv_int_t hlv_rstrncasecmp(u_char *s1, u_char *s2, size_t n);
hlv_int_t hlv_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2);
hlv_int_t hlv_dns_strcmp(u_char *s1, u_char *s2);
hlv_int_t hlv_filename_cmp(u_char *s1, u_char *s2, size_t n);

hlv_int_t hlv_atoi(u_char *line, size_t n);
hlv_int_t hlv_atofp(u_char *line, size_t n, size_t point);
ssize_t hlv_atosz(u_char *line, size_t n);
off_t hlv_atoof(u_char *line, size_t n);
time_t hlv_atotm(u_char *line, size_t n);
hlv_int_t hlv_hextoi(u_char *line, size_t n);

/* never allocates, so it cannot fail */
void hlv_sort(void *base, size_t n, size_t size,
    hlv_int_t (*cmp)(const void *, const void *));
#define hlv_qsort             qsort

/* The extra level expands n before # turns it into text; with #n alone a macro's name would come
   out instead of its value. */
#define hlv_value_helper(n)   #n
#define hlv_value(n)          hlv_value_helper(n)

HLV_C_END


/* compile-time check of a format string against its arguments */

enum class hlv_fmt_arg {
    none, int32, int64, size, pointer, cstr, str, vvalue, dbl, chr
};

/* None of the three is constexpr, so reaching a call during the consteval check stops the build,
   and the name called tells what is wrong. */
void hlv_fmt_argument_does_not_match_directive();
void hlv_fmt_too_few_arguments();
void hlv_fmt_too_many_arguments();

struct hlv_fmt_kind {
    bool    integral;
    bool    floating;
    bool    pointer;
    bool    cstr;
    bool    str;
    bool    vvalue;
    size_t  size;
};

/* Sorts an argument type into one kind and records its size. An enum counts as an integer of its
   underlying type; a type that fits no branch, such as a struct passed by value, keeps every flag
   false, so hlv_fmt_accepts() refuses it for any directive. */
template <typename T>
constexpr hlv_fmt_kind
hlv_fmt_classify()
{
    using U = std::remove_cv_t<T>;
    hlv_fmt_kind  k{};

    if constexpr (std::is_enum_v<U>) {
        k.integral = true;
        k.size = sizeof(std::underlying_type_t<U>);

    } else if constexpr (std::is_integral_v<U>) {
        k.integral = true;
        k.size = sizeof(U);

    } else if constexpr (std::is_floating_point_v<U>) {
        k.floating = true;
        k.size = sizeof(U);

    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        k.pointer = true;
        k.cstr = std::is_same_v<P, char> || std::is_same_v<P, u_char>
                 || std::is_same_v<P, signed char>;
        k.str = std::is_same_v<P, hlv_str_t>;
        k.vvalue = std::is_same_v<P, hlv_variable_value_t>;
        k.size = sizeof(U);
    }

    return k;
}

/* Integers are told apart by width, not by sign: up to 4 bytes for int32 and chr, because smaller
   ones are promoted to int in a variadic call, and exactly 8 bytes for int64 and size. An int
   passed for %z is therefore refused. */
constexpr bool
hlv_fmt_accepts(hlv_fmt_arg want, const hlv_fmt_kind &k)
{
    switch (want) {
    case hlv_fmt_arg::int32:
    case hlv_fmt_arg::chr:
        return k.integral && k.size <= 4;
    case hlv_fmt_arg::int64:
    case hlv_fmt_arg::size:
        return k.integral && k.size == 8;
    case hlv_fmt_arg::pointer:
        return k.pointer;
    case hlv_fmt_arg::cstr:
        return k.cstr;
    case hlv_fmt_arg::str:
        return k.str;
    case hlv_fmt_arg::vvalue:
        return k.vvalue;
    case hlv_fmt_arg::dbl:
        return k.floating;
    default:
        return false;
    }
}

template <typename... Args>
consteval void
hlv_fmt_verify(const char *fmt)
{
    constexpr size_t        n = sizeof...(Args);
    /* The spare empty entry keeps the array from having zero length when there are no arguments. */
    constexpr hlv_fmt_kind  kinds[n + 1] = { hlv_fmt_classify<Args>()..., {} };
    size_t                  ai = 0;

    auto take = [&](hlv_fmt_arg want) {
        if (ai >= n) {
            hlv_fmt_too_few_arguments();
        }
        if (!hlv_fmt_accepts(want, kinds[ai])) {
            hlv_fmt_argument_does_not_match_directive();
        }
        ai++;
    };

    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            continue;
        }

        p++;

        while (*p >= '0' && *p <= '9') {
            p++;
        }

        /* Modifiers do not end a directive: %ui skips the u and takes its argument at i. A * takes
           a size_t of its own first, so %*s uses two arguments, a size and then the string. */
        for ( ;; ) {
            if (*p == 'u' || *p == 'x' || *p == 'X' || *p == 'm') {
                p++;
                continue;
            }

            if (*p == '*') {
                take(hlv_fmt_arg::size);
                p++;
                continue;
            }

            if (*p == '.') {
                p++;
                while (*p >= '0' && *p <= '9') {
                    p++;
                }
            }

            break;
        }

        switch (*p) {
        case 'd': case 'D': case 'P': case 'c':
            take(hlv_fmt_arg::int32);
            break;
        case 'i': case 'l': case 'z': case 'L': case 'A': case 'O':
        case 'T': case 'r': case 'M':
            take(hlv_fmt_arg::int64);
            break;
        case 'p':
            take(hlv_fmt_arg::pointer);
            break;
        case 's':
            take(hlv_fmt_arg::cstr);
            break;
        case 'V':
            take(hlv_fmt_arg::str);
            break;
        case 'v':
            take(hlv_fmt_arg::vvalue);
            break;
        case 'f':
            take(hlv_fmt_arg::dbl);
            break;
        /* The text ended right after a %. Stepping back lets the loop's p++ land on the NUL again,
           instead of going past it. */
        case '\0':
            p--;
            break;
        default:
            break;
        }
    }

    if (ai != n) {
        hlv_fmt_too_many_arguments();
    }
}

/* Converts implicitly from a string literal, and being consteval does so at compile time.
   hlv_fmt_t wraps Args in type_identity_t, so they are deduced from the trailing arguments alone
   and never from the format. */
template <typename... Args>
struct hlv_fmt_checked {
    const char  *fmt;

    template <size_t N>
    consteval hlv_fmt_checked(const char (&f)[N]) : fmt(f)
    {
        hlv_fmt_verify<std::decay_t<Args>...>(f);
    }
};

/* a format checked against the arguments that follow it */
template <typename... Args>
using hlv_fmt_t = hlv_fmt_checked<std::type_identity_t<Args>...>;


template <typename... Args>
static inline u_char *
hlv_sprintf(u_char *buf, hlv_fmt_t<Args...> fmt, Args... args)
{
    /* The highest address stands for no limit, so the caller must have made buf large enough for
       the whole result. */
    return hlv_slprintf_unchecked(buf, (u_char *) -1, fmt.fmt, args...);
}

template <typename... Args>
static inline u_char *
hlv_snprintf(u_char *buf, size_t max, hlv_fmt_t<Args...> fmt, Args... args)
{
    return hlv_slprintf_unchecked(buf, buf + max, fmt.fmt, args...);
}

template <typename... Args>
static inline u_char *
hlv_slprintf(u_char *buf, u_char *last, hlv_fmt_t<Args...> fmt, Args... args)
{
    return hlv_slprintf_unchecked(buf, last, fmt.fmt, args...);
}


/* a string-keyed red-black tree node; key holds a hash of str */

HLV_C_BEGIN

typedef struct {
    /* As the first member it has the same address as the whole hlv_str_node_t, so a pointer to one
       can be cast to the other. */
    hlv_rbtree_node_t         node;
    hlv_str_t                 str;
} hlv_str_node_t;


void hlv_str_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
hlv_str_node_t *hlv_str_rbtree_lookup(hlv_rbtree_t *rbtree, hlv_str_t *val,
    uint32_t hash);

HLV_C_END

#endif /* HLV_STRING_H_INCLUDED_ */
