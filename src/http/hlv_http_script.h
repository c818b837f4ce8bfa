/*
 * Declares the records and functions of a small interpreter that builds strings and runs rewrite
 * steps for a request. A program is a run of records of different sizes, each beginning with the
 * function that executes it, and the engine record carries the state those functions share: the
 * current record, the output position and the operand values. Compilation takes its inputs and
 * returns its arrays through hlv_http_script_compile_t, or through
 * hlv_http_compile_complex_value_t for a value kept as an hlv_http_complex_value_t. At run time
 * the length functions report sizes, while the others act by changing the engine.
 */
#ifndef HLV_HTTP_SCRIPT_H_INCLUDED_
#define HLV_HTTP_SCRIPT_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_script.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    /* A byte pointer rather than a typed one, because the records of a program differ in size: a
       copy code is two words, a regex code has many fields. */
    u_char                     *ip = nullptr;
    u_char                     *pos = nullptr;
    hlv_http_variable_value_t  *sp = nullptr;

    hlv_str_t                   buf = {};
    hlv_str_t                   line = {};

    /* the start of the args in buf */
    u_char                     *args = nullptr;

    /* One-bit flags hold just 0 or 1, so a count or a mask does not fit here. */
    unsigned                    flushed:1 = 0;
    unsigned                    skip:1 = 0;
    unsigned                    quote:1 = 0;
    unsigned                    is_args:1 = 0;
    unsigned                    log:1 = 0;

    hlv_int_t                   status = 0;
    hlv_http_request_t         *request = nullptr;
} hlv_http_script_engine_t;


typedef struct {
    hlv_conf_t                 *cf = nullptr;
    hlv_str_t                  *source = nullptr;

    /* These three are pointers to the caller's own array pointers, so that an array created during
       compilation can be stored straight into the caller's variables. */
    hlv_array_t               **flushes = nullptr;
    hlv_array_t               **lengths = nullptr;
    hlv_array_t               **values = nullptr;

    hlv_uint_t                  variables = 0;
    hlv_uint_t                  ncaptures = 0;
    hlv_uint_t                  captures_mask = 0;
    hlv_uint_t                  size = 0;

    void                       *main = nullptr;

    unsigned                    compile_args:1 = 0;
    unsigned                    complete_lengths:1 = 0;
    unsigned                    complete_values:1 = 0;
    unsigned                    zero:1 = 0;
    unsigned                    conf_prefix:1 = 0;
    unsigned                    root_prefix:1 = 0;

    unsigned                    dup_capture:1 = 0;
    unsigned                    args:1 = 0;
} hlv_http_script_compile_t;


/* Unlike the compile and engine records, this one has no default initialisers: a plain local
   declaration leaves its members undefined until they are filled in. */
typedef struct {
    hlv_str_t                   value;
    hlv_uint_t                 *flushes;
    /* Null for a text with no run-time parts. The error page code relies on this: with null
       lengths it takes the args prepared with the rule, otherwise it splits them from the computed
       text. */
    void                       *lengths;
    void                       *values;

    union {
        size_t                  size;
    } u;
} hlv_http_complex_value_t;


typedef struct {
    hlv_conf_t                 *cf = nullptr;
    hlv_str_t                  *value = nullptr;
    hlv_http_complex_value_t   *complex_value = nullptr;

    unsigned                    zero:1 = 0;
    unsigned                    conf_prefix:1 = 0;
    unsigned                    root_prefix:1 = 0;
} hlv_http_compile_complex_value_t;


/* The code member of the records below has this first type. A length function returns size_t, so
   it must be cast to be stored there and cast back to hlv_http_script_len_code_pt before it is
   called, or its result is lost. */
typedef void (*hlv_http_script_code_pt) (hlv_http_script_engine_t *e);
typedef size_t (*hlv_http_script_len_code_pt) (hlv_http_script_engine_t *e);


/* Operands are uintptr_t even where a smaller type would do, which keeps a record a whole number
   of pointer-sized words: 8 + 8 = 16 bytes on a 64-bit platform. The record that follows in the
   same program then stays aligned. */
typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   len;
} hlv_http_script_copy_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   index;
} hlv_http_script_var_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    hlv_http_set_variable_pt    handler;
    uintptr_t                   data;
} hlv_http_script_var_handler_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   n;
} hlv_http_script_copy_capture_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   conf_prefix;
} hlv_http_script_full_name_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    hlv_http_regex_t           *regex;
    /* the replacement's length codes, or null for a constant size */
    hlv_array_t                *lengths;
    /* Applies when lengths is null, that is, when the size of the replacement does not depend on
       the request. */
    uintptr_t                   size;
    uintptr_t                   status;
    /* bytes from this code to the one run when the regex does not match */
    uintptr_t                   next;

    unsigned                    test:1;
    unsigned                    negative_test:1;
    unsigned                    uri:1;
    unsigned                    args:1;

    /* add the request's args to the rewritten ones */
    unsigned                    add_args:1;

    unsigned                    redirect:1;
    unsigned                    break_cycle:1;

    hlv_str_t                   name;
} hlv_http_script_regex_code_t;


/* Repeats four flags of hlv_http_script_regex_code_t, since the end code is a record of its own; a
   rule that sets one of them has to set it in both records. */
typedef struct {
    hlv_http_script_code_pt     code;

    unsigned                    uri:1;
    unsigned                    args:1;
    unsigned                    add_args:1;
    unsigned                    redirect:1;
} hlv_http_script_regex_end_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   status;
    hlv_http_complex_value_t    text;
} hlv_http_script_return_code_t;


/* Each test is followed directly by its negation: plain is 0 and not_plain 1, dir is 2 and not_dir
   3, exec is 6 and not_exec 7. Even values are thus the positive tests, an order that a new pair
   should keep. */
typedef enum {
    hlv_http_script_file_plain = 0,
    hlv_http_script_file_not_plain,
    hlv_http_script_file_dir,
    hlv_http_script_file_not_dir,
    hlv_http_script_file_exists,
    hlv_http_script_file_not_exists,
    hlv_http_script_file_exec,
    hlv_http_script_file_not_exec
} hlv_http_script_file_op_e;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   op;
} hlv_http_script_file_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   next;
    void                      **loc_conf;
} hlv_http_script_if_code_t;


typedef struct {
    hlv_http_script_code_pt     code;
    hlv_array_t                *lengths;
} hlv_http_script_complex_value_code_t;


/* The text is held as an address in an integer, so text_data has to be cast back to a pointer
   before use, and the text itself must live as long as the program does. */
typedef struct {
    hlv_http_script_code_pt     code;
    uintptr_t                   value;
    uintptr_t                   text_len;
    uintptr_t                   text_data;
} hlv_http_script_value_code_t;


hlv_int_t hlv_http_compile_complex_value(hlv_http_compile_complex_value_t *ccv);
/* The result is written through value and may be used when HLV_OK is returned; the error page and
   bind address code treat another return as a failure of the request. */
hlv_int_t hlv_http_complex_value(hlv_http_request_t *r,
    hlv_http_complex_value_t *val, hlv_str_t *value);
size_t hlv_http_complex_value_size(hlv_http_request_t *r,
    hlv_http_complex_value_t *val, size_t default_value);

char *hlv_http_set_complex_value_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_set_complex_value_zero_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_set_complex_value_size_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_set_predicate_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

hlv_uint_t hlv_http_script_variables_count(hlv_str_t *value);
hlv_int_t hlv_http_script_compile(hlv_http_script_compile_t *sc);
u_char *hlv_http_script_run(hlv_http_request_t *r, hlv_str_t *value,
    void *code_lengths, size_t reserved, void *code_values);
hlv_int_t hlv_http_test_predicates(hlv_http_request_t *r,
    hlv_array_t *predicates);
hlv_int_t hlv_http_test_required_predicates(hlv_http_request_t *r,
    hlv_array_t *predicates);
void hlv_http_script_flush_complex_value(hlv_http_request_t *r,
    hlv_http_complex_value_t *val);
void hlv_http_script_flush_no_cacheable_variables(hlv_http_request_t *r,
    hlv_array_t *indices);

/* Takes a pointer to the array pointer, so it can create the program's array on first use, while
   hlv_http_script_add_code() takes the array itself, which must therefore exist. Code that keeps
   the address of a record across a later addition has to allow for the array moving as it grows; a
   byte offset such as next in the regex code stays right. */
void *hlv_http_script_start_code(hlv_pool_t *pool, hlv_array_t **codes,
    size_t size);
void *hlv_http_script_add_code(hlv_array_t *codes, size_t size, void *code);

hlv_int_t hlv_http_script_add_copy_code(hlv_http_script_compile_t *sc,
    hlv_str_t *value, hlv_uint_t last);

size_t hlv_http_script_copy_len_code(hlv_http_script_engine_t *e);
void hlv_http_script_copy_code(hlv_http_script_engine_t *e);
size_t hlv_http_script_copy_var_len_code(hlv_http_script_engine_t *e);
void hlv_http_script_copy_var_code(hlv_http_script_engine_t *e);
size_t hlv_http_script_copy_capture_len_code(hlv_http_script_engine_t *e);
void hlv_http_script_copy_capture_code(hlv_http_script_engine_t *e);
size_t hlv_http_script_mark_args_code(hlv_http_script_engine_t *e);
void hlv_http_script_start_args_code(hlv_http_script_engine_t *e);
size_t hlv_http_script_full_name_len_code(hlv_http_script_engine_t *e);
void hlv_http_script_full_name_code(hlv_http_script_engine_t *e);

void hlv_http_script_regex_start_code(hlv_http_script_engine_t *e);
void hlv_http_script_regex_end_code(hlv_http_script_engine_t *e);
void hlv_http_script_return_code(hlv_http_script_engine_t *e);
void hlv_http_script_break_code(hlv_http_script_engine_t *e);
void hlv_http_script_if_code(hlv_http_script_engine_t *e);
void hlv_http_script_equal_code(hlv_http_script_engine_t *e);
void hlv_http_script_not_equal_code(hlv_http_script_engine_t *e);
void hlv_http_script_file_code(hlv_http_script_engine_t *e);
void hlv_http_script_complex_value_code(hlv_http_script_engine_t *e);
void hlv_http_script_value_code(hlv_http_script_engine_t *e);
void hlv_http_script_set_var_code(hlv_http_script_engine_t *e);
void hlv_http_script_var_set_handler_code(hlv_http_script_engine_t *e);
void hlv_http_script_var_code(hlv_http_script_engine_t *e);
void hlv_http_script_nop_code(hlv_http_script_engine_t *e);


/* The exit macro uses the address of this object, not its value, so it must be one shared
   definition and not a copy in each source. */
extern uintptr_t  hlv_http_script_exit_code;

HLV_C_END


/* a pointer-sized null: pointing a program's ip here ends it */
#define hlv_http_script_exit  ((u_char *) &hlv_http_script_exit_code)

#endif /* HLV_HTTP_SCRIPT_H_INCLUDED_ */
