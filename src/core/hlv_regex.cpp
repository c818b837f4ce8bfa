/*
 * Connects the PCRE library to the server's pools, configuration and log. hlv_regex_init points
 * the library's allocator at two functions here, which act on shared state: a pool set around
 * compile and study, and a flag set around a match. Expressions compiled while a configuration
 * loads go on a list that hlv_regex_module_init later studies in one go, with JIT when pcre_jit is
 * on. The cleanup registered with the configuration frees what the study produced. hlv_regex_init
 * has to run before the first compile, or the library would use its own allocator.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static void *hlv_regex_malloc(size_t size);
static void hlv_regex_free(void *p);


/* where the library's allocations go: set only around compile and study */
static hlv_pool_t  *hlv_regex_pool;

/* the expressions of the configuration being loaded, to be studied */
static hlv_list_t  *hlv_regex_studies;

/*
 * Set while a match runs.  Without JIT the library asks for scratch memory
 * in the middle of a match (a larger capture vector for back references
 * when the caller's one is small, the saved captures of each recursion
 * level when it is large) and frees it before returning; refusing it
 * would turn a match into PCRE_ERROR_NOMEMORY, so it comes from the heap.
 */
static hlv_uint_t   hlv_regex_matching;


static void *hlv_regex_create_conf(hlv_cycle_t *cycle);
static char *hlv_regex_init_conf(hlv_cycle_t *cycle, void *conf);
static void hlv_regex_cleanup(void *data);
static hlv_int_t hlv_regex_module_init(hlv_cycle_t *cycle);
static char *hlv_regex_pcre_jit(hlv_conf_t *cf, void *post, void *data);


static hlv_conf_post_t  hlv_regex_pcre_jit_post = { hlv_regex_pcre_jit };


static hlv_command_t  hlv_regex_commands[] = {
    { .name = hlv_string("pcre_jit"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .offset = offsetof(hlv_regex_conf_t, pcre_jit),
      .post = &hlv_regex_pcre_jit_post },

      hlv_null_command
};


static hlv_core_module_t  hlv_regex_module_ctx = {
    .name = hlv_string("regex"),
    .create_conf = hlv_regex_create_conf,
    .init_conf = hlv_regex_init_conf,
};


hlv_module_t  hlv_regex_module = {
    .ctx = &hlv_regex_module_ctx,
    .commands = hlv_regex_commands,
    .type = HLV_CORE_MODULE,
    .init_module = hlv_regex_module_init,
};


template <typename F>
static void
hlv_regex_each_study(hlv_list_t *studies, F f)
{
    for (hlv_regex_elt_t &elt : hlv_list_items<hlv_regex_elt_t>(studies)) {
        f(&elt);
    }
}


// The cleanup is registered before the list exists: if the list cannot be created, the handler
// finds studies NULL from the zeroed allocation and skips the walk.
static void *
hlv_regex_create_conf(hlv_cycle_t *cycle)
{
    hlv_regex_conf_t    *rcf;
    hlv_pool_cleanup_t  *cln;

    rcf = hlv_pcalloc_type<hlv_regex_conf_t>(cycle->pool);
    if (rcf == NULL) {
        return NULL;
    }

    rcf->pcre_jit = HLV_CONF_UNSET;

    cln = hlv_pool_cleanup_add(cycle->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = hlv_regex_cleanup;
    cln->data = rcf;

    rcf->studies = hlv_list_create(cycle->pool, 8, sizeof(hlv_regex_elt_t));
    if (rcf->studies == NULL) {
        return NULL;
    }

    // From here until hlv_regex_module_init or the cleanup resets it, hlv_regex_compile puts its
    // expressions on this list.
    hlv_regex_studies = rcf->studies;

    return rcf;
}


static char *
hlv_regex_init_conf(hlv_cycle_t *cycle, void *conf)
{
    hlv_regex_conf_t  *rcf = (hlv_regex_conf_t *) conf;

    (void) cycle;

    hlv_conf_init_value(rcf->pcre_jit, 0);

    return HLV_CONF_OK;
}


/* JIT code lives outside the pool: it goes with the configuration */

static void
hlv_regex_cleanup(void *data)
{
    hlv_regex_conf_t  *rcf = (hlv_regex_conf_t *) data;

    if (rcf->studies) {
        hlv_regex_each_study(rcf->studies, [](hlv_regex_elt_t *elt) {
            // extra is NULL when the expression was not studied or the study had nothing to add.
            if (elt->regex->extra != NULL) {
                pcre_free_study(elt->regex->extra);
                elt->regex->extra = NULL;
            }
        });
    }

    /* a configuration that failed to load leaves no list behind */

    hlv_regex_studies = NULL;
}


static hlv_int_t
hlv_regex_module_init(hlv_cycle_t *cycle)
{
    int                opt;
    hlv_regex_conf_t  *rcf;

    rcf = hlv_get_conf_type<hlv_regex_conf_t>(cycle->conf_ctx,
                                              hlv_regex_module);

    opt = rcf->pcre_jit ? PCRE_STUDY_JIT_COMPILE : 0;

    // pcre_study allocates through pcre_malloc. With neither a pool nor a running match
    // hlv_regex_malloc returns NULL, so the pool has to be set around the walk.
    hlv_regex_pool = cycle->pool;

    hlv_regex_each_study(rcf->studies, [cycle, opt](hlv_regex_elt_t *elt) {
        int          jit, n;
        const char  *errstr;

        elt->regex->extra = pcre_study(elt->regex->code, opt, &errstr);

        // A NULL result alone is no error, as the library may have nothing to add; errstr tells
        // the two apart. After a failure the expression still matches, without study data.
        if (errstr != NULL) {
            hlv_log_error(HLV_LOG_ALERT, cycle->log, 0,
                          "pcre_study() failed: %s in \"%s\"",
                          errstr, elt->name);
        }

        if (opt & PCRE_STUDY_JIT_COMPILE) {
            // JIT compilation can fail for a single pattern without an error from pcre_study, so
            // the outcome is asked for: jit is 1 only when machine code was made, otherwise
            // matching is interpreted.
            jit = 0;
            n = pcre_fullinfo(elt->regex->code, elt->regex->extra,
                              PCRE_INFO_JIT, &jit);

            if (n != 0 || jit != 1) {
                hlv_log_error(HLV_LOG_INFO, cycle->log, 0,
                              "JIT compiler does not support pattern: \"%s\"",
                              elt->name);
            }
        }
    });

    hlv_regex_pool = NULL;
    // Expressions compiled later are not collected any more and run with extra NULL.
    hlv_regex_studies = NULL;

    return HLV_OK;
}


// Without JIT in the library the flag goes back to 0, so the configuration still loads, with a
// warning, and the study runs with no JIT option.
static char *
hlv_regex_pcre_jit(hlv_conf_t *cf, void *post, void *data)
{
    int          jit, r;
    hlv_flag_t  *fp = (hlv_flag_t *) data;

    (void) post;

    if (*fp == 0) {
        return HLV_CONF_OK;
    }

    jit = 0;
    r = pcre_config(PCRE_CONFIG_JIT, &jit);

    if (r != 0 || jit != 1) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "PCRE library does not support JIT");
        *fp = 0;
    }

    return HLV_CONF_OK;
}


void
hlv_regex_init(void)
{
    pcre_malloc = hlv_regex_malloc;
    pcre_free = hlv_regex_free;
}


// Asks about the compiled code alone, as no study data exists at this stage. err.len is the size
// of the caller's buffer on entry and the length of the message after a failure.
static hlv_int_t
hlv_regex_query(hlv_regex_compile_t *rc, int what, const char *name,
    void *where)
{
    int  n;

    n = pcre_fullinfo(rc->regex->code, NULL, what, where);

    if (n < 0) {
        rc->err.len = hlv_snprintf(rc->err.data, rc->err.len,
                                   "pcre_fullinfo(\"%V\", %s) failed: %d",
                                   &rc->pattern, name, n)
                      - rc->err.data;
        return HLV_ERROR;
    }

    return HLV_OK;
}

#define hlv_regex_info(rc, what, where)                                       \
    hlv_regex_query(rc, what, #what, where)


// Compiles rc->pattern and fills in the rest of rc as far as it applies: for "(a)(b)" captures
// becomes 2 and named_captures 0, while name_size and names keep what the caller put there.
hlv_int_t
hlv_regex_compile(hlv_regex_compile_t *rc)
{
    int               erroff;
    pcre             *re;
    const char       *errstr;
    hlv_regex_elt_t  *elt;

    if (rc->options & ~(hlv_uint_t) (HLV_REGEX_CASELESS|HLV_REGEX_MULTILINE)) {
        rc->err.len = hlv_snprintf(rc->err.data, rc->err.len,
                               "regex \"%V\" compilation failed: invalid options",
                               &rc->pattern)
                      - rc->err.data;
        return HLV_ERROR;
    }

    hlv_regex_pool = rc->pool;

    re = pcre_compile((const char *) rc->pattern.data, (int) rc->options,
                      &errstr, &erroff, NULL);

    hlv_regex_pool = NULL;

    if (re == NULL) {
        // An offset equal to the pattern's length means there is no text left to quote: "(ab"
        // fails at offset 3 of 3 and gets the shorter message.
        if ((size_t) erroff == rc->pattern.len) {
            rc->err.len = hlv_snprintf(rc->err.data, rc->err.len,
                                       "pcre_compile() failed: %s in \"%V\"",
                                       errstr, &rc->pattern)
                          - rc->err.data;

        } else {
            rc->err.len = hlv_snprintf(rc->err.data, rc->err.len,
                              "pcre_compile() failed: %s in \"%V\" at \"%s\"",
                              errstr, &rc->pattern, rc->pattern.data + erroff)
                          - rc->err.data;
        }

        return HLV_ERROR;
    }

    rc->regex = hlv_pcalloc_type<hlv_regex_t>(rc->pool);
    if (rc->regex == NULL) {
        goto nomem;
    }

    rc->regex->code = re;

    /* a configuration is being loaded: study it with the others */

    if (hlv_regex_studies) {
        elt = hlv_list_push_type<hlv_regex_elt_t>(hlv_regex_studies);
        if (elt == NULL) {
            goto nomem;
        }

        elt->regex = rc->regex;
        // Not a copy: the pattern's bytes must last until hlv_regex_module_init has used them in
        // its messages.
        elt->name = rc->pattern.data;
    }

    if (hlv_regex_info(rc, PCRE_INFO_CAPTURECOUNT, &rc->captures) != HLV_OK) {
        return HLV_ERROR;
    }

    // Named groups are captures too, so without captures there is no name table to ask for.
    if (rc->captures == 0) {
        return HLV_OK;
    }

    if (hlv_regex_info(rc, PCRE_INFO_NAMECOUNT, &rc->named_captures)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (rc->named_captures == 0) {
        return HLV_OK;
    }

    if (hlv_regex_info(rc, PCRE_INFO_NAMEENTRYSIZE, &rc->name_size)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_regex_info(rc, PCRE_INFO_NAMETABLE, &rc->names) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_OK;

nomem:

    rc->err.len = hlv_snprintf(rc->err.data, rc->err.len,
                               "regex \"%V\" compilation failed: no memory",
                               &rc->pattern)
                  - rc->err.data;
    return HLV_ERROR;
}


// size counts ints, and PCRE uses the last third as workspace, so two captures need (2 + 1) * 3 =
// 9. The flag covers just this call, so that scratch memory is both taken from the heap and given
// back to it.
hlv_int_t
hlv_regex_exec(hlv_regex_t *re, hlv_str_t *s, int *captures, hlv_uint_t size)
{
    int  rc;

    hlv_regex_matching = 1;

    rc = pcre_exec(re->code, re->extra, (const char *) s->data, (int) s->len,
                   0, 0, captures, (int) size);

    hlv_regex_matching = 0;

    return rc;
}


// Tries the expressions in order and stops at the first that matches or fails; an empty array
// gives HLV_DECLINED. With no capture vector a match returns 0, so any n that is not negative is a
// match.
hlv_int_t
hlv_regex_exec_array(hlv_array_t *a, hlv_str_t *s, hlv_log_t *log)
{
    hlv_int_t         n;
    hlv_uint_t        i;
    hlv_regex_elt_t  *re;

    re = hlv_array_elts<hlv_regex_elt_t>(a);

    for (i = 0; i < a->nelts; i++) {

        n = hlv_regex_exec(re[i].regex, s, NULL, 0);

        if (n == HLV_REGEX_NO_MATCHED) {
            continue;
        }

        if (n < 0) {
            hlv_log_error(HLV_LOG_ALERT, log, 0,
                          "pcre_exec() failed: %i on \"%V\" using \"%s\"",
                          n, s, re[i].name);
            return HLV_ERROR;
        }

        /* match */

        return HLV_OK;
    }

    return HLV_DECLINED;
}


// Outside compile, study and match a request is refused, so nothing is allocated without an owner.
static void *
hlv_regex_malloc(size_t size)
{
    if (hlv_regex_pool) {
        return hlv_palloc(hlv_regex_pool, size);
    }

    if (hlv_regex_matching) {
        return hlv_alloc(size, hlv_cycle->log);
    }

    return NULL;
}


static void
hlv_regex_free(void *p)
{
    /* pool memory goes with its pool; only a match's scratch is freed */

    if (hlv_regex_matching) {
        hlv_free(p);
    }
}
