#ifndef HLV_HTTP_VARIABLES_H_INCLUDED_
#define HLV_HTTP_VARIABLES_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_variables.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define hlv_http_variable(v)     { sizeof(v) - 1, 1, 0, 0, 0, (u_char *) v }

typedef struct hlv_http_variable_s  hlv_http_variable_t;

/* writes a value into the request: only for variables that need it */
typedef void (*hlv_http_set_variable_pt) (hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
/* fills the value or marks it not found; -1 is an error */
typedef hlv_int_t (*hlv_http_get_variable_pt) (hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);


#define HLV_HTTP_VAR_CHANGEABLE   1
#define HLV_HTTP_VAR_NOCACHEABLE  2
#define HLV_HTTP_VAR_INDEXED      4
#define HLV_HTTP_VAR_NOHASH       8
#define HLV_HTTP_VAR_WEAK         16
#define HLV_HTTP_VAR_PREFIX       32


struct hlv_http_variable_s {
    hlv_str_t                     name;   /* must be first to build the hash */
    hlv_http_set_variable_pt      set_handler;
    hlv_http_get_variable_pt      get_handler;
    uintptr_t                     data;
    hlv_uint_t                    flags;
    hlv_uint_t                    index;
    /* the first directive that named an indexed variable, for the message
     * when no module defines it */
    hlv_conf_line_t               named_at = { nullptr, 0 };
};

/* one row of a module's table of variables */
#define hlv_http_var_row(n, set, get, data, flags)                            \
    { hlv_string(n), set, get, (uintptr_t) (data), flags, 0 }
#define hlv_http_null_variable  { hlv_null_string, NULL, NULL, 0, 0, 0 }


typedef struct {
    hlv_uint_t                    capture;
    hlv_int_t                     index;
} hlv_http_regex_variable_t;


struct hlv_http_regex_s {
    hlv_regex_t                  *regex;
    hlv_uint_t                    ncaptures;
    hlv_http_regex_variable_t    *variables;
    hlv_uint_t                    nvariables;
    hlv_str_t                     name;
};


typedef struct {
    hlv_http_regex_t             *regex;
    void                         *value;
} hlv_http_map_regex_t;


typedef struct {
    hlv_hash_combined_t           hash;
    hlv_http_map_regex_t         *regex;
    hlv_uint_t                    nregex;
} hlv_http_map_t;


hlv_http_variable_t *hlv_http_add_variable(hlv_conf_t *cf, hlv_str_t *name,
    hlv_uint_t flags);
/*
 * A directive's "$name" argument: the name without its "$", or an error
 * logged ("invalid variable name"); the second adds that variable.
 */
hlv_int_t hlv_http_variable_arg(hlv_conf_t *cf, hlv_str_t *arg,
    hlv_str_t *name);
hlv_http_variable_t *hlv_http_add_variable_arg(hlv_conf_t *cf,
    hlv_str_t *arg, hlv_uint_t flags);
/*
 * Adds a module's table of variables (ended by hlv_http_null_variable),
 * each with its handlers and data, from its preconfiguration.
 */
hlv_int_t hlv_http_add_variables(hlv_conf_t *cf,
    const hlv_http_variable_t *vars);
hlv_int_t hlv_http_get_variable_index(hlv_conf_t *cf, hlv_str_t *name);

hlv_http_regex_t *hlv_http_regex_compile(hlv_conf_t *cf,
    hlv_regex_compile_t *rc);

hlv_int_t hlv_http_regex_exec(hlv_http_request_t *r, hlv_http_regex_t *re,
    hlv_str_t *s);

hlv_int_t hlv_http_variables_add_core_vars(hlv_conf_t *cf);
hlv_int_t hlv_http_variables_init_vars(hlv_conf_t *cf);

hlv_http_variable_value_t *hlv_http_get_indexed_variable(hlv_http_request_t *r,
    hlv_uint_t index);
hlv_http_variable_value_t *hlv_http_get_flushed_variable(hlv_http_request_t *r,
    hlv_uint_t index);

hlv_http_variable_value_t *hlv_http_get_variable(hlv_http_request_t *r,
    hlv_str_t *name, hlv_uint_t key);

void *hlv_http_map_find(hlv_http_request_t *r, hlv_http_map_t *map,
    hlv_str_t *match);

/* fills v from a header list; prefix is the length of the family's prefix */
hlv_int_t hlv_http_variable_unknown_header(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, hlv_str_t *var, hlv_list_part_t *part,
    size_t prefix);

/* the status the access log and $status show */
hlv_uint_t hlv_http_log_status(hlv_http_request_t *r);

hlv_int_t hlv_http_variable_not_found(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);


/* the core's own variables, ended by an empty name */
extern hlv_http_variable_t        hlv_http_core_variables[];

extern hlv_http_variable_value_t  hlv_http_variable_null_value;
extern hlv_http_variable_value_t  hlv_http_variable_true_value;

HLV_C_END

#endif /* HLV_HTTP_VARIABLES_H_INCLUDED_ */
