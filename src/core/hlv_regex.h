/*
 * Declares the interface over PCRE, with which an expression is compiled into a pool and then run
 * many times, and the types that carry it from compile through study to match.
 */
#ifndef HLV_REGEX_H_INCLUDED_
#define HLV_REGEX_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_regex.h>"
#include <the build stops at the error above>
#endif

#include <pcre.h>

HLV_C_BEGIN

#define HLV_REGEX_NO_MATCHED  PCRE_ERROR_NOMATCH   /* -1 */

#define HLV_REGEX_CASELESS    PCRE_CASELESS
#define HLV_REGEX_MULTILINE   PCRE_MULTILINE


typedef struct {
    pcre                 *code;
    /* NULL until the expression is studied, and it may stay NULL after that. */
    pcre_extra           *extra;
} hlv_regex_t;


typedef struct {
    hlv_str_t             pattern;    /* NUL-terminated after its length */
    hlv_pool_t           *pool;
    hlv_uint_t            options;

    hlv_regex_t          *regex;
    int                   captures;
    int                   named_captures;
    /* Size of one entry of names, which points into the compiled code and is not a copy. */
    int                   name_size;
    u_char               *names;
    hlv_str_t             err;        /* the caller's buffer for the error */
} hlv_regex_compile_t;


typedef struct {
    hlv_regex_t          *regex;
    /* Pattern text for log messages, borrowed from the compile request. */
    u_char               *name;
} hlv_regex_elt_t;


typedef struct {
    hlv_flag_t            pcre_jit;
    hlv_list_t           *studies;    /* of hlv_regex_elt_t */
} hlv_regex_conf_t;


void hlv_regex_init(void);
hlv_int_t hlv_regex_compile(hlv_regex_compile_t *rc);

hlv_int_t hlv_regex_exec(hlv_regex_t *re, hlv_str_t *s, int *captures,
    hlv_uint_t size);
hlv_int_t hlv_regex_exec_array(hlv_array_t *a, hlv_str_t *s, hlv_log_t *log);


HLV_C_END

#endif /* HLV_REGEX_H_INCLUDED_ */
