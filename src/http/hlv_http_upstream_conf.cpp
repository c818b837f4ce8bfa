/*
 * The settings the protocol modules share: one table of directive
 * families, from which each module's rows are made under its own word,
 * and one merge of the shared record with its cross-checks.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// Builds the directive rows of six protocol modules from one table of suffixes, and merges the
// settings those directives fill. hlv_http_upstream_make_commands() joins a module's word to the
// suffixes its bit selects, and the resulting rows write into that module's location record. Later
// hlv_http_upstream_merge_conf() completes an inner level's record from the enclosing level's or
// from defaults, going through the buffer, cache and TLS merges as the module's bit allows. The
// order there matters: sizes are merged before they are compared, and the module's own hook runs
// after the shared fields but before the header hash. The pass helpers serve the modules' own pass
// directives, which set the target that the merge finally hands down to unnamed locations.
#define P   HLV_HTTP_UPSTREAM_PROXY
#define F   HLV_HTTP_UPSTREAM_FASTCGI
#define U   HLV_HTTP_UPSTREAM_UWSGI
#define S   HLV_HTTP_UPSTREAM_SCGI
#define G   HLV_HTTP_UPSTREAM_GRPC
#define M   HLV_HTTP_UPSTREAM_MEMCACHED
// A family marked ALL reaches memcached and gRPC too. The common narrower set P|F|U|S leaves both
// out, so neither gets the buffers, temporary file, store or cache directives, and the merge has
// to skip those parts for them.
#define ALL (P|F|U|S|G|M)


// Declared ahead of its body because the post record below takes its address, and the family table
// in turn takes the address of that record.
static char *hlv_http_upstream_lowat_check(hlv_conf_t *cf, void *post,
    void *data);

static hlv_conf_post_t  hlv_http_upstream_lowat_post =
    { hlv_http_upstream_lowat_check };


/*
 * One family of directives: "<word>_<suffix>" in every module whose bit
 * is in modules, setting the field at offset with the setter.  A null
 * post of the next-upstream family means the module's own mask table.
 */
typedef struct {
    // The part after the underscore only; the module's word and the underscore are put in front
    // when the rows are made.
    const char           *suffix;
    // Holds just the argument flags. The allowed blocks are added from the where field, or from
    // HLV_HTTP_UC_CONF when that is 0.
    hlv_uint_t            type;
    hlv_conf_handler_pt   set;
    // Counted from the start of the shared record, yet applied to the module's whole location
    // record. This works only while the shared record is the first member there.
    hlv_uint_t            offset;
    // Used only when both masks and record are false; otherwise the module's table or the module's
    // record takes its place.
    void                 *post;
    // A set of module bits. A module gets the row when its column has a bit in common with this
    // set.
    hlv_uint_t            modules;
    /* the module's next-upstream table is the post */
    bool                  masks;
    /* the module's record is the post */
    bool                  record = false;
    /* the blocks it is allowed in; 0: http, server and location */
    hlv_uint_t            where = 0;
} hlv_http_upstream_family_t;

#define hlv_http_uc_offset(f)  offsetof(hlv_http_upstream_conf_t, f)
/* a field of the TLS record that follows the shared one */
#define hlv_http_usc_offset(f)                                               \
    (offsetof(hlv_http_upstream_tls_conf_t, ssl)                             \
     + offsetof(hlv_http_upstream_ssl_conf_t, f))
// A mask like the sets above. The TLS rows go to modules whose column meets it, and
// hlv_http_upstream_merge_conf() makes the same test before it merges the TLS settings, so the two
// stay in step.
#define T   HLV_HTTP_UPSTREAM_TLS

#define HLV_HTTP_UC_CONF  (HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF)


// With the word "proxy" the first row becomes "proxy_bind", and "no_cache" becomes
// "proxy_no_cache". The suffix "buffers" is also looked up by name in hlv_http_upstream_has(), so
// renaming it would silently turn off the buffer merge. A new field needs a row here and a merge
// line further down, or it keeps its unset mark at levels that do not configure it.
static const hlv_http_upstream_family_t  hlv_http_upstream_families[] = {

    { "bind", HLV_CONF_TAKE12, hlv_http_upstream_bind_set_slot,
      hlv_http_uc_offset(local), NULL, ALL, false },

    { "socket_keepalive", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(socket_keepalive), NULL, ALL, false },

    { "connect_timeout", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(connect_timeout), NULL, ALL, false },

    { "send_timeout", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(send_timeout), NULL, ALL, false },

    { "read_timeout", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(read_timeout), NULL, ALL, false },

    { "send_lowat", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(send_lowat), &hlv_http_upstream_lowat_post, P|F,
      false },

    { "buffer_size", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(buffer_size), NULL, ALL, false },

    { "buffers", HLV_CONF_TAKE2, hlv_conf_set_bufs_slot,
      hlv_http_uc_offset(bufs), NULL, P|F|U|S, false },

    { "busy_buffers_size", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(busy_buffers_size_conf), NULL, P|F|U|S, false },

    { "temp_file_write_size", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(temp_file_write_size_conf), NULL, P|F|U|S, false },

    { "max_temp_file_size", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(max_temp_file_size_conf), NULL, P|F|U|S, false },

    { "temp_path", HLV_CONF_TAKE1234, hlv_conf_set_path_slot,
      hlv_http_uc_offset(temp_path), NULL, P|F|U|S, false },

    { "buffering", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(buffering), NULL, P|F|U|S, false },

    { "request_buffering", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(request_buffering), NULL, P|F|U|S, false },

    { "ignore_client_abort", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(ignore_client_abort), NULL, P|F|U|S, false },

    { "intercept_errors", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(intercept_errors), NULL, P|F|U|S|G, false },

    { "pass_request_headers", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(pass_request_headers), NULL, P|F|U|S, false },

    { "pass_request_body", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(pass_request_body), NULL, P|F|U|S, false },

    { "force_ranges", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(force_ranges), NULL, P|F|U|S, false },

    { "limit_rate", HLV_CONF_TAKE1, hlv_conf_set_size_slot,
      hlv_http_uc_offset(limit_rate), NULL, P|F|U|S, false },

    { "next_upstream", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot,
      hlv_http_uc_offset(next_upstream), NULL, ALL, true },

    { "next_upstream_tries", HLV_CONF_TAKE1, hlv_conf_set_num_slot,
      hlv_http_uc_offset(next_upstream_tries), NULL, ALL, false },

    { "next_upstream_timeout", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(next_upstream_timeout), NULL, ALL, false },

    { "pass_header", HLV_CONF_TAKE1, hlv_conf_set_str_array_slot,
      hlv_http_uc_offset(pass_headers), NULL, P|F|U|S|G, false },

    { "hide_header", HLV_CONF_TAKE1, hlv_conf_set_str_array_slot,
      hlv_http_uc_offset(hide_headers), NULL, P|F|U|S|G, false },

    { "ignore_headers", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot,
      hlv_http_uc_offset(ignore_headers),
      hlv_http_upstream_ignore_headers_masks, P|F|U|S|G, false },

    /* the record itself: store is a bit field */
    { "store", HLV_CONF_TAKE1, hlv_http_upstream_store_set_slot, 0, NULL,
      P|F|U|S, false, true },

    { "store_access", HLV_CONF_TAKE123, hlv_conf_set_access_slot,
      hlv_http_uc_offset(store_access), NULL, P|F|U|S, false },

    { "ssl_session_reuse", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(ssl_session_reuse), NULL, T, false },

    { "ssl_protocols", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot,
      hlv_http_usc_offset(ssl_protocols), hlv_http_ssl_protocols, T, false },

    { "ssl_ciphers", HLV_CONF_TAKE1, hlv_conf_set_str_slot,
      hlv_http_usc_offset(ssl_ciphers), NULL, T, false },

    { "ssl_name", HLV_CONF_TAKE1, hlv_http_set_complex_value_slot,
      hlv_http_uc_offset(ssl_name), NULL, T, false },

    { "ssl_server_name", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(ssl_server_name), NULL, T, false },

    { "ssl_verify", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(ssl_verify), NULL, T, false },

    { "ssl_verify_depth", HLV_CONF_TAKE1, hlv_conf_set_num_slot,
      hlv_http_usc_offset(ssl_verify_depth), NULL, T, false },

    { "ssl_trusted_certificate", HLV_CONF_TAKE1, hlv_conf_set_str_slot,
      hlv_http_usc_offset(ssl_trusted_certificate), NULL, T, false },

    { "ssl_crl", HLV_CONF_TAKE1, hlv_conf_set_str_slot,
      hlv_http_usc_offset(ssl_crl), NULL, T, false },

    { "ssl_certificate", HLV_CONF_TAKE1, hlv_http_upstream_ssl_certificate,
      hlv_http_uc_offset(ssl_certificate), NULL, T, false },

    { "ssl_certificate_key", HLV_CONF_TAKE1,
      hlv_http_upstream_ssl_certificate,
      hlv_http_uc_offset(ssl_certificate_key), NULL, T, false },

    { "ssl_password_file", HLV_CONF_TAKE1,
      hlv_http_upstream_ssl_password_file,
      hlv_http_uc_offset(ssl_passwords), NULL, T, false },

    { "ssl_conf_command", HLV_CONF_TAKE2, hlv_conf_set_keyval_slot,
      hlv_http_usc_offset(ssl_conf_commands), NULL, T, false },
    /* the disk cache; the record itself: cache is a bit field */
    { "cache", HLV_CONF_TAKE1, hlv_http_upstream_cache_set_slot, 0, NULL,
      P|F|U|S, false, true },

    { "cache_path", HLV_CONF_2MORE, hlv_http_file_cache_set_slot, 0, NULL,
      P|F|U|S, false, true, HLV_HTTP_MAIN_CONF },

    { "cache_valid", HLV_CONF_1MORE, hlv_http_file_cache_valid_set_slot,
      hlv_http_uc_offset(cache_valid), NULL, P|F|U|S, false },

    { "cache_bypass", HLV_CONF_1MORE, hlv_http_set_predicate_slot,
      hlv_http_uc_offset(cache_bypass), NULL, P|F|U|S, false },

    { "no_cache", HLV_CONF_1MORE, hlv_http_set_predicate_slot,
      hlv_http_uc_offset(no_cache), NULL, P|F|U|S, false },

    { "cache_min_uses", HLV_CONF_TAKE1, hlv_conf_set_num_slot,
      hlv_http_uc_offset(cache_min_uses), NULL, P|F|U|S, false },

    { "cache_max_range_offset", HLV_CONF_TAKE1, hlv_conf_set_off_slot,
      hlv_http_uc_offset(cache_max_range_offset), NULL, P|F|U|S, false },

    { "cache_use_stale", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot,
      hlv_http_uc_offset(cache_use_stale), NULL, P|F|U|S, true },

    { "cache_methods", HLV_CONF_1MORE, hlv_conf_set_bitmask_slot,
      hlv_http_uc_offset(cache_methods), hlv_http_upstream_cache_method_mask,
      P|F|U|S, false },

    { "cache_lock", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(cache_lock), NULL, P|F|U|S, false },

    { "cache_lock_timeout", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(cache_lock_timeout), NULL, P|F|U|S, false },

    { "cache_lock_age", HLV_CONF_TAKE1, hlv_conf_set_msec_slot,
      hlv_http_uc_offset(cache_lock_age), NULL, P|F|U|S, false },

    { "cache_revalidate", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(cache_revalidate), NULL, P|F|U|S, false },

    { "cache_convert_head", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(cache_convert_head), NULL, P, false },

    { "cache_background_update", HLV_CONF_FLAG, hlv_conf_set_flag_slot,
      hlv_http_uc_offset(cache_background_update), NULL, P|F|U|S, false },
};

// The comparison is strict because one row must stay free for the empty row that ends a command
// list. Rows a module adds by itself are not counted here; they are checked when the list is made.
static_assert(sizeof(hlv_http_upstream_families)
              / sizeof(hlv_http_upstream_families[0])
              < HLV_HTTP_UPSTREAM_FAMILY_ROWS,
              "the families fit the rows a module reserves");


/* the next-upstream names, in the order every module lists them */

#define hlv_http_upstream_mask(name, bit)  { hlv_string(name), bit }

// The post of two directives at once, next_upstream and cache_use_stale, which is why "updating"
// stands among the failure names. The empty name ends the table and must stay last.
static hlv_conf_bitmask_t  hlv_http_upstream_http_masks[] = {
    hlv_http_upstream_mask("error", HLV_HTTP_UPSTREAM_FT_ERROR),
    hlv_http_upstream_mask("timeout", HLV_HTTP_UPSTREAM_FT_TIMEOUT),
    hlv_http_upstream_mask("invalid_header",
                           HLV_HTTP_UPSTREAM_FT_INVALID_HEADER),
    hlv_http_upstream_mask("non_idempotent",
                           HLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT),
    hlv_http_upstream_mask("http_500", HLV_HTTP_UPSTREAM_FT_HTTP_500),
    hlv_http_upstream_mask("http_502", HLV_HTTP_UPSTREAM_FT_HTTP_502),
    hlv_http_upstream_mask("http_503", HLV_HTTP_UPSTREAM_FT_HTTP_503),
    hlv_http_upstream_mask("http_504", HLV_HTTP_UPSTREAM_FT_HTTP_504),
    hlv_http_upstream_mask("http_403", HLV_HTTP_UPSTREAM_FT_HTTP_403),
    hlv_http_upstream_mask("http_404", HLV_HTTP_UPSTREAM_FT_HTTP_404),
    hlv_http_upstream_mask("http_429", HLV_HTTP_UPSTREAM_FT_HTTP_429),
    hlv_http_upstream_mask("updating", HLV_HTTP_UPSTREAM_FT_UPDATING),
    hlv_http_upstream_mask("off", HLV_HTTP_UPSTREAM_FT_OFF),
    { hlv_null_string, 0 }
};

/* FastCGI, uwsgi and SCGI: no 502 and 504 of their own */
static hlv_conf_bitmask_t  hlv_http_upstream_cgi_masks[] = {
    hlv_http_upstream_mask("error", HLV_HTTP_UPSTREAM_FT_ERROR),
    hlv_http_upstream_mask("timeout", HLV_HTTP_UPSTREAM_FT_TIMEOUT),
    hlv_http_upstream_mask("invalid_header",
                           HLV_HTTP_UPSTREAM_FT_INVALID_HEADER),
    hlv_http_upstream_mask("non_idempotent",
                           HLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT),
    hlv_http_upstream_mask("http_500", HLV_HTTP_UPSTREAM_FT_HTTP_500),
    hlv_http_upstream_mask("http_503", HLV_HTTP_UPSTREAM_FT_HTTP_503),
    hlv_http_upstream_mask("http_403", HLV_HTTP_UPSTREAM_FT_HTTP_403),
    hlv_http_upstream_mask("http_404", HLV_HTTP_UPSTREAM_FT_HTTP_404),
    hlv_http_upstream_mask("http_429", HLV_HTTP_UPSTREAM_FT_HTTP_429),
    hlv_http_upstream_mask("updating", HLV_HTTP_UPSTREAM_FT_UPDATING),
    hlv_http_upstream_mask("off", HLV_HTTP_UPSTREAM_FT_OFF),
    { hlv_null_string, 0 }
};

/* gRPC: no updating, it has no cache */
static hlv_conf_bitmask_t  hlv_http_upstream_grpc_masks[] = {
    hlv_http_upstream_mask("error", HLV_HTTP_UPSTREAM_FT_ERROR),
    hlv_http_upstream_mask("timeout", HLV_HTTP_UPSTREAM_FT_TIMEOUT),
    hlv_http_upstream_mask("invalid_header",
                           HLV_HTTP_UPSTREAM_FT_INVALID_HEADER),
    hlv_http_upstream_mask("non_idempotent",
                           HLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT),
    hlv_http_upstream_mask("http_500", HLV_HTTP_UPSTREAM_FT_HTTP_500),
    hlv_http_upstream_mask("http_502", HLV_HTTP_UPSTREAM_FT_HTTP_502),
    hlv_http_upstream_mask("http_503", HLV_HTTP_UPSTREAM_FT_HTTP_503),
    hlv_http_upstream_mask("http_504", HLV_HTTP_UPSTREAM_FT_HTTP_504),
    hlv_http_upstream_mask("http_403", HLV_HTTP_UPSTREAM_FT_HTTP_403),
    hlv_http_upstream_mask("http_404", HLV_HTTP_UPSTREAM_FT_HTTP_404),
    hlv_http_upstream_mask("http_429", HLV_HTTP_UPSTREAM_FT_HTTP_429),
    hlv_http_upstream_mask("off", HLV_HTTP_UPSTREAM_FT_OFF),
    { hlv_null_string, 0 }
};

// Two names are particular to memcached but set shared bits: "invalid_response" sets the invalid
// header bit and "not_found" the 404 bit, so code testing those bits needs no memcached case.
static hlv_conf_bitmask_t  hlv_http_upstream_memcached_masks[] = {
    hlv_http_upstream_mask("error", HLV_HTTP_UPSTREAM_FT_ERROR),
    hlv_http_upstream_mask("timeout", HLV_HTTP_UPSTREAM_FT_TIMEOUT),
    hlv_http_upstream_mask("invalid_response",
                           HLV_HTTP_UPSTREAM_FT_INVALID_HEADER),
    hlv_http_upstream_mask("not_found", HLV_HTTP_UPSTREAM_FT_HTTP_404),
    hlv_http_upstream_mask("off", HLV_HTTP_UPSTREAM_FT_OFF),
    { hlv_null_string, 0 }
};


// Header names handed to the hide hash at merge time, ended by the empty string. The gRPC list
// below is this one without X-Pad.
static hlv_str_t  hlv_http_upstream_proxy_hide[] = {
    hlv_string("Date"),
    hlv_string("Server"),
    hlv_string("X-Pad"),
    hlv_string("X-Accel-Expires"),
    hlv_string("X-Accel-Redirect"),
    hlv_string("X-Accel-Limit-Rate"),
    hlv_string("X-Accel-Buffering"),
    hlv_string("X-Accel-Charset"),
    hlv_null_string
};

static hlv_str_t  hlv_http_upstream_grpc_hide[] = {
    hlv_string("Date"),
    hlv_string("Server"),
    hlv_string("X-Accel-Expires"),
    hlv_string("X-Accel-Redirect"),
    hlv_string("X-Accel-Limit-Rate"),
    hlv_string("X-Accel-Buffering"),
    hlv_string("X-Accel-Charset"),
    hlv_null_string
};

// Status must stay the first entry, since the uwsgi list is this same array entered at index 1.
// Anything placed before Status would make uwsgi hide Status as well.
static hlv_str_t  hlv_http_upstream_cgi_hide[] = {
    hlv_string("Status"),
    hlv_string("X-Accel-Expires"),
    hlv_string("X-Accel-Redirect"),
    hlv_string("X-Accel-Limit-Rate"),
    hlv_string("X-Accel-Buffering"),
    hlv_string("X-Accel-Charset"),
    hlv_null_string
};

/* uwsgi's list is the CGI one without Status */
#define hlv_http_upstream_uwsgi_hide  (&hlv_http_upstream_cgi_hide[1])


// One entry for each module, ended by an empty word. An empty temp_path name makes the merge skip
// the temporary path, and a NULL hash name makes it skip the hidden headers, as for memcached. The
// address of an entry becomes the post of the store and cache rows and is passed along with the
// cache zone, so code has to work with these entries and not with copies of them.
hlv_http_upstream_module_conf_t  hlv_http_upstream_module_confs[] = {
    { hlv_string("proxy"), P, hlv_http_upstream_http_masks,
      hlv_http_upstream_proxy_hide,
      { hlv_string("proxy_temp"), { 1, 2, 0 } }, "proxy_headers_hash" },
    { hlv_string("fastcgi"), F, hlv_http_upstream_cgi_masks,
      hlv_http_upstream_cgi_hide,
      { hlv_string("fastcgi_temp"), { 1, 2, 0 } },
      "fastcgi_hide_headers_hash" },
    { hlv_string("uwsgi"), U, hlv_http_upstream_cgi_masks,
      hlv_http_upstream_uwsgi_hide,
      { hlv_string("uwsgi_temp"), { 1, 2, 0 } }, "uwsgi_hide_headers_hash" },
    { hlv_string("scgi"), S, hlv_http_upstream_cgi_masks,
      hlv_http_upstream_cgi_hide,
      { hlv_string("scgi_temp"), { 1, 2, 0 } }, "scgi_hide_headers_hash" },
    { hlv_string("grpc"), G, hlv_http_upstream_grpc_masks,
      hlv_http_upstream_grpc_hide, { hlv_null_string, { 0, 0, 0 } },
      "grpc_headers_hash" },
    { hlv_string("memcached"), M, hlv_http_upstream_memcached_masks, NULL,
      { hlv_null_string, { 0, 0, 0 } }, NULL },
    { hlv_null_string, 0, NULL, NULL, { hlv_null_string, { 0, 0, 0 } },
      NULL }
};


// Writes a module's complete command list into rows: first the module's own commands, then one row
// per matching family, then an empty row. The joined names are laid end to end in names, and the
// rows point into that buffer, so it must live as long as they do. HLV_ERROR means that rows or
// names ran out; the list then has no end mark and must not be used. nrows has to be at least 1,
// because nrows - 1 is unsigned.
hlv_int_t
hlv_http_upstream_make_commands(const hlv_http_upstream_module_conf_t *m,
    const hlv_command_t *own, hlv_command_t *rows, size_t nrows,
    u_char *names, size_t size)
{
    size_t                             n, len;
    u_char                            *p, *end;
    const hlv_http_upstream_family_t  *f;

    n = 0;

    // A module without commands of its own may pass NULL; otherwise its list ends at the first
    // empty name, and that end row is not copied.
    for ( ; own && own->name.len; own++) {
        // The last row is held back for the end mark, so room for 4 rows takes at most 3 commands.
        if (n == nrows - 1) {
            return HLV_ERROR;
        }

        rows[n++] = *own;
    }

    p = names;
    end = names + size;

    for (const auto &fam : hlv_http_upstream_families) {
        f = &fam;

        // A family that does not apply uses neither a row nor name space.
        if (!(f->modules & m->column)) {
            continue;
        }

        // For "proxy" and "bind" this is 5 + 1 + 4 = 10, while the copy below takes 11 bytes
        // because of the closing zero.
        len = m->word.len + 1 + strlen(f->suffix);

        // Both limits are tested before a byte is written, so a failure never leaves a half-made
        // name or runs past the buffer.
        if (n == nrows - 1 || (size_t) (end - p) < len + 1) {
            return HLV_ERROR;
        }

        // The length leaves out the closing zero, which is there for code that reads the name as a
        // C string.
        rows[n].name.len = len;
        rows[n].name.data = p;

        // hlv_cpymem() returns the address just past what it copied, so p moves along and ends
        // where the next name begins.
        p = hlv_cpymem(p, m->word.data, m->word.len);
        *p++ = '_';
        p = hlv_cpymem(p, f->suffix, strlen(f->suffix));
        *p++ = '\0';

        // A non-zero where replaces the usual three blocks instead of adding to them; this is how
        // cache_path is confined to the http block.
        rows[n].type = (f->where ? f->where : HLV_HTTP_UC_CONF)|f->type;
        rows[n].set = f->set;
        // Rows address the location record even when the directive stands in an http or server
        // block, so a value set there lands in that level's record and reaches the locations
        // through the merge.
        rows[n].conf = HLV_HTTP_LOC_CONF_OFFSET;
        rows[n].offset = f->offset;
        // masks is tested first, then record, and the table's own post comes last. The const_cast
        // is needed because post is a plain void pointer, through which the setters get the
        // module's record back.
        rows[n].post = f->masks ? m->next_upstream_masks
                       : f->record ? const_cast<hlv_http_upstream_module_conf_t *>(m)
                       : f->post;

        n++;
    }

    // The checks above kept n at nrows - 1 or lower, so this row exists. Its empty name ends the
    // list.
    rows[n] = hlv_command_t{};

    return HLV_OK;
}


/* the send low-water mark is not supported: any value is 0 */
static char *
hlv_http_upstream_lowat_check(hlv_conf_t *cf, void *post, void *data)
{
    hlv_str_t  *value;

    (void) post;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // value[0] is the directive's own name, so the warning shows it with the module's word, such
    // as "proxy_send_lowat". It is only a warning: the field is then set to 0 and loading goes on.
    hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                       "\"%V\" is not supported, ignored", &value[0]);

    *static_cast<size_t *>(data) = 0;

    return HLV_CONF_OK;
}


/* whether the module has the family of this suffix */
static bool
hlv_http_upstream_has(const hlv_http_upstream_module_conf_t *m,
    const char *suffix)
{
    // Found by comparing text, so a suffix that is not in the table simply counts as one the
    // module does not have.
    for (const auto &f : hlv_http_upstream_families) {
        if (strcmp(f.suffix, suffix) == 0) {
            return (f.modules & m->column) != 0;
        }
    }

    return false;
}


/* a limit computed at each level from its sizes: only the configured
 * value is inherited */
static size_t
hlv_http_upstream_limit(size_t *configured, size_t prev, size_t def)
{
    // The unset mark serves as the default here, so a limit that no level configured stays unset
    // and only the return value carries the computed default. An enclosing level with 4k buffers
    // computes 8k for its busy limit; an inner level with 16k buffers finds no configured value
    // and computes 32k, instead of inheriting an 8k that would fail its check.
    hlv_conf_merge_size_value(*configured, prev, HLV_CONF_UNSET_SIZE);

    return *configured == HLV_CONF_UNSET_SIZE ? def : *configured;
}


/* the buffer sizes and their cross-checks */
static char *
hlv_http_upstream_merge_buffers(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_conf_t *prev, const hlv_http_upstream_module_conf_t *m)
{
    size_t  size;

    // The number and size of the buffers are merged as a pair, by default 8 buffers of one memory
    // page.
    hlv_conf_merge_bufs_value(conf->bufs, prev->bufs, 8, hlv_pagesize);

    // The later check sets one buffer aside. With a single buffer nothing would be left for busy
    // data: (1 - 1) * size is 0.
    if (conf->bufs.num < 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "there must be at least 2 \"%V_buffers\"",
                           &m->word);
        return HLV_CONF_ERROR;
    }

    // The larger of the header buffer and one body buffer is the least amount each limit below
    // must hold. buffer_size was merged by the caller before this point.
    size = conf->buffer_size;
    if (size < conf->bufs.size) {
        size = conf->bufs.size;
    }

    // The configured value and the computed one live in separate fields, so the default is worked
    // out again at each level from that level's own sizes.
    conf->busy_buffers_size = hlv_http_upstream_limit(&conf->busy_buffers_size_conf,
                                          prev->busy_buffers_size_conf,
                                          2 * size);

    if (conf->busy_buffers_size < size) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
             "\"%V_busy_buffers_size\" must be equal to or greater than "
             "the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"", &m->word, &m->word, &m->word);

        return HLV_CONF_ERROR;
    }

    // This can fail with no busy size configured at all. With 4096-byte pages, 8 default buffers
    // and buffer_size at 16384, size is 16384 and the default busy limit 32768, while the bound is
    // 7 * 4096 = 28672, so the configuration is refused. Raising buffer_size therefore usually
    // calls for larger buffers too.
    if (conf->busy_buffers_size
        > (conf->bufs.num - 1) * conf->bufs.size)
    {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
             "\"%V_busy_buffers_size\" must be less than "
             "the size of all \"%V_buffers\" minus one buffer",
             &m->word, &m->word);

        return HLV_CONF_ERROR;
    }

    // Follows the same pattern as the busy limit, with twice the larger buffer as its default, but
    // has no upper bound.
    conf->temp_file_write_size = hlv_http_upstream_limit(&conf->temp_file_write_size_conf,
                                          prev->temp_file_write_size_conf,
                                          2 * size);

    if (conf->temp_file_write_size < size) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
             "\"%V_temp_file_write_size\" must be equal to or greater than "
             "the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"", &m->word, &m->word, &m->word);

        return HLV_CONF_ERROR;
    }

    conf->max_temp_file_size = hlv_http_upstream_limit(&conf->max_temp_file_size_conf,
                                          prev->max_temp_file_size_conf,
                                          1024 * 1024 * 1024);

    // Zero is a setting with its own meaning, no temporary files, so it is let through before the
    // comparison. Unset gives 1 GiB, as computed above.
    if (conf->max_temp_file_size != 0
        && conf->max_temp_file_size < size)
    {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
             "\"%V_max_temp_file_size\" must be equal to zero to disable "
             "temporary files usage or must be equal to or greater than "
             "the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"", &m->word, &m->word, &m->word);

        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* "<word>_cache": off, a zone name, or a name with variables */
char *
hlv_http_upstream_cache_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_str_t                         *value;
    hlv_http_upstream_conf_t          *ucf;
    hlv_http_complex_value_t           cv;
    hlv_http_upstream_module_conf_t   *m;
    hlv_http_compile_complex_value_t   ccv{};

    // The row has offset 0 and the module's record as its post, so conf is used directly as the
    // shared record and the post supplies the word for messages.
    ucf = static_cast<hlv_http_upstream_conf_t *>(conf);
    m = static_cast<hlv_http_upstream_module_conf_t *>(cmd->post);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // -1 means that this level has not spoken yet; both "off" and a zone name change it, so a
    // second directive in the same block is refused.
    if (ucf->cache != -1) {
        return (char *) "is duplicate";
    }

    // Stored as 0 and not left at -1, so that the merge sees a decision and does not bring in the
    // enclosing level's cache.
    if (hlv_strcmp(value[1].data, "off") == 0) {
        ucf->cache = 0;
        return HLV_CONF_OK;
    }

    // Only a store enabled at this same level conflicts. An unset store is -1 and passes, and one
    // enabled further out is dropped during the merge.
    if (ucf->store > 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "is incompatible with \"%V_store\"", &m->word);
        return HLV_CONF_ERROR;
    }

    ucf->cache = 1;

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    // Compiled into a local first, since a plain zone name needs no lasting compiled value.
    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // lengths is filled only when the text contains variables. The compiled value is then kept in
    // the pool to be evaluated later, and cache_zone stays NULL because no zone can be named yet.
    if (cv.lengths) {
        ucf->cache_value = hlv_palloc_type<hlv_http_complex_value_t>(
                               cf->pool);
        if (ucf->cache_value == NULL) {
            return HLV_CONF_ERROR;
        }

        *ucf->cache_value = cv;

        return HLV_CONF_OK;
    }

    // Size 0 refers to a zone by name without giving it a size. Whether a cache path really
    // declares it is settled in the merge, by looking at the zone's data pointer.
    ucf->cache_zone = hlv_shared_memory_add(cf, &value[1], 0, m);
    if (ucf->cache_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Setter for a module's cache key, which lives outside the shared record and so takes its place
// from the module's own command row. The field must start zeroed: a non-null text pointer is what
// marks it as set, both for the duplicate check here and for inheritance in the merge.
char *
hlv_http_upstream_cache_key_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_str_t                         *value;
    hlv_http_complex_value_t          *key;
    hlv_http_compile_complex_value_t   ccv{};

    key = reinterpret_cast<hlv_http_complex_value_t *>(
              static_cast<char *>(conf) + cmd->offset);

    if (key->value.data) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The compile writes straight into the module's field, so there is no separate copy to keep
    // alive.
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = key;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* the disk cache's settings; its directives come with the cache */
static char *
hlv_http_upstream_merge_cache(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_conf_t *prev, const hlv_http_upstream_module_conf_t *m,
    const hlv_http_upstream_merge_t *own)
{
    /* a zone no cache path of this module declared carries no cache */
    if (conf->cache_zone && conf->cache_zone->data == NULL) {
        // Reached only for a zone named outright. A name with variables leaves cache_zone NULL and
        // passes this check.
        hlv_shared_memory_unknown(cf->log, conf->cache_zone);
        return HLV_CONF_ERROR;
    }

    /* the cache file's header keeps 16-bit offsets into this buffer */
    if (conf->cache == 1 && conf->buffer_size > HLV_HTTP_CACHE_MAX_BUFFER) {
        // buffer_size already holds its merged value, so an inherited or default size is held to
        // the limit as well as one written at this level.
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%V_buffer_size\" must not exceed %uz "
                           "with \"%V_cache\"", &m->word,
                           (size_t) HLV_HTTP_CACHE_MAX_BUFFER, &m->word);
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_uint_value(conf->cache_min_uses, prev->cache_min_uses, 1);
    hlv_conf_merge_off_value(conf->cache_max_range_offset,
                             prev->cache_max_range_offset,
                             (off_t) HLV_MAX_OFF_T_VALUE);

    // HLV_CONF_BITMASK_SET marks the mask as decided, since a mask of 0 counts as unset. Without
    // any directive the answer is "off": no stale responses.
    hlv_conf_merge_bitmask_value(conf->cache_use_stale, prev->cache_use_stale,
                                 HLV_CONF_BITMASK_SET
                                 |HLV_HTTP_UPSTREAM_FT_OFF);

    // "off" wins over whatever was listed beside it, so "error off" ends up the same as "off"
    // alone.
    if (conf->cache_use_stale & HLV_HTTP_UPSTREAM_FT_OFF) {
        conf->cache_use_stale = HLV_CONF_BITMASK_SET
                                |HLV_HTTP_UPSTREAM_FT_OFF;

    } else if (conf->cache_use_stale & HLV_HTTP_UPSTREAM_FT_ERROR) {
        // Accepting stale responses on errors also covers the case where no live backend is left
        // to try. No name in the tables sets this bit, so it can only come from here.
        conf->cache_use_stale |= HLV_HTTP_UPSTREAM_FT_NOLIVE;
    }

    // Here 0 means unset, and the enclosing level's value is taken whole, not combined with one
    // given at this level.
    if (conf->cache_methods == 0) {
        conf->cache_methods = prev->cache_methods;
    }

    // Added after inheritance, so GET and HEAD are cached whatever was written: naming only POST
    // gives GET, HEAD and POST.
    conf->cache_methods |= HLV_HTTP_GET|HLV_HTTP_HEAD;

    hlv_conf_merge_ptr_value(conf->cache_bypass, prev->cache_bypass, NULL);
    hlv_conf_merge_ptr_value(conf->no_cache, prev->no_cache, NULL);
    hlv_conf_merge_ptr_value(conf->cache_valid, prev->cache_valid, NULL);

    // A module may pass no record of its own, or one without a cache key; the key handling is then
    // skipped. Where cache_key is given, prev_cache_key must be given too, as it is read without a
    // check.
    if (own && own->cache_key) {
        if (own->cache_key->value.data == NULL) {
            *own->cache_key = *own->prev_cache_key;
        }

        /* the proxy builds a key of its own from the pass URL */
        if (m->column != HLV_HTTP_UPSTREAM_PROXY && conf->cache == 1
            && own->cache_key->value.data == NULL)
        {
            // Only a warning; the merge carries on and the configuration is accepted.
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "no \"%V_cache_key\" for \"%V_cache\"",
                               &m->word, &m->word);
        }
    }

    hlv_conf_merge_value(conf->cache_lock, prev->cache_lock, 0);
    // The times are in milliseconds, so the lock timeout and the lock age both default to 5
    // seconds.
    hlv_conf_merge_msec_value(conf->cache_lock_timeout,
                              prev->cache_lock_timeout, 5000);
    hlv_conf_merge_msec_value(conf->cache_lock_age, prev->cache_lock_age,
                              5000);
    hlv_conf_merge_value(conf->cache_revalidate, prev->cache_revalidate, 0);

    // Only the proxy has this directive. For the other modules the field is set to 0 outright, so
    // it is never left holding its unset mark.
    if (m->column == HLV_HTTP_UPSTREAM_PROXY) {
        hlv_conf_merge_value(conf->cache_convert_head,
                             prev->cache_convert_head, 1);

    } else {
        conf->cache_convert_head = 0;
    }

    hlv_conf_merge_value(conf->cache_background_update,
                         prev->cache_background_update, 0);

    return HLV_CONF_OK;
}


/* whether a level sets any setting of its own TLS context */
static bool
hlv_http_upstream_sets_ssl(const hlv_http_upstream_conf_t *conf,
    const hlv_http_upstream_ssl_conf_t *ssl)
{
    // Must be asked before the TLS settings are merged, because merging replaces the unset marks
    // it looks for: 0 for a mask, a null pointer for a string, an UNSET constant for the rest. The
    // server name settings are absent, as they do not go into the context. A new directive that
    // changes the context has to be added here, or a level setting only that would share the outer
    // context and its value would have no effect.
    return ssl->ssl_protocols
           || ssl->ssl_ciphers.data
           || conf->ssl_certificate != HLV_CONF_UNSET_PTR
           || conf->ssl_certificate_key != HLV_CONF_UNSET_PTR
           || conf->ssl_passwords != HLV_CONF_UNSET_PTR
           || conf->ssl_verify != HLV_CONF_UNSET
           || ssl->ssl_verify_depth != HLV_CONF_UNSET_UINT
           || ssl->ssl_trusted_certificate.data
           || ssl->ssl_crl.data
           || conf->ssl_session_reuse != HLV_CONF_UNSET
           || ssl->ssl_conf_commands != HLV_CONF_UNSET_PTR;
}


/* the library context of a level whose pass target speaks TLS */
static char *
hlv_http_upstream_set_ssl(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_ssl_conf_t *ssl, const hlv_http_upstream_module_conf_t *m)
{
    // The ALPN wire form: a length byte of 2 followed by "h2". sizeof gives 4 with the closing
    // zero, so 3 bytes are passed below.
    static u_char        h2[] = "\x02h2";
    hlv_pool_cleanup_t  *cln;

    if (hlv_ssl_create(conf->ssl, ssl->ssl_protocols, NULL) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Once the cleanup is registered the pool frees the context, whichever return is taken later.
    // If registering fails nobody else would free it, so that branch does so by hand.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        hlv_ssl_cleanup_ctx(conf->ssl);
        return HLV_CONF_ERROR;
    }

    cln->handler = hlv_ssl_cleanup_ctx;
    cln->data = conf->ssl;

    if (hlv_ssl_ciphers(cf, conf->ssl, &ssl->ssl_ciphers, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // An empty certificate value counts as none. Since it is still a set value it is not inherited
    // over, so an inner level can switch off the enclosing level's client certificate with it.
    if (conf->ssl_certificate && conf->ssl_certificate->value.len) {

        // By now the merge has turned an unset key into NULL, so this catches a certificate with
        // no key at this level or at an enclosing one.
        if (conf->ssl_certificate_key == NULL) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "no \"%V_ssl_certificate_key\" is defined "
                               "for certificate \"%V\"",
                               &m->word, &conf->ssl_certificate->value);
            return HLV_CONF_ERROR;
        }

        // Variables in either the certificate or the key rule out loading now, since the file name
        // is known only once a request exists. With two fixed names both are loaded here, and
        // errors show up at start.
        if (conf->ssl_certificate->lengths
            || conf->ssl_certificate_key->lengths)
        {
            /* loaded per connection: keep the passwords for then */
            conf->ssl_passwords = hlv_ssl_preserve_passwords(
                                      cf, conf->ssl_passwords);
            if (conf->ssl_passwords == NULL) {
                return HLV_CONF_ERROR;
            }

        } else if (hlv_ssl_certificate_at(cf, conf->ssl,
                                          &conf->ssl_certificate->value,
                                          &conf->ssl_certificate_key->value,
                                          conf->ssl_passwords,
                                          &conf->ssl_certificate_at,
                                          &conf->ssl_certificate_key_at)
                   != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }
    }

    /*
     * a server that cannot renegotiate securely is refused: its
     * connections are open to a prefix injected by a man in the middle
     */
    SSL_CTX_clear_options(conf->ssl->ctx, SSL_OP_LEGACY_SERVER_CONNECT);

    // The trusted certificates and the revocation list are loaded only when checking is on, so
    // with it off a missing file named there goes unreported.
    if (conf->ssl_verify) {
        if (hlv_ssl_trusted_certificate(cf, conf->ssl,
                                        &ssl->ssl_trusted_certificate,
                                        ssl->ssl_verify_depth)
            != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }

        /* no certificates named: the system's trusted ones */
        if (ssl->ssl_trusted_certificate.len == 0
            && SSL_CTX_set_default_verify_paths(conf->ssl->ctx) != 1)
        {
            hlv_ssl_error(HLV_LOG_EMERG, cf->log, 0,
                          "SSL_CTX_set_default_verify_paths() failed");
            return HLV_CONF_ERROR;
        }

        if (hlv_ssl_crl(cf, conf->ssl, &ssl->ssl_crl) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    if (hlv_ssl_client_session_cache(cf, conf->ssl, conf->ssl_session_reuse)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // SSL_CTX_set_alpn_protos() returns 0 on success, unlike most OpenSSL calls, hence the test
    // against 0. Only gRPC announces HTTP/2 here.
    if (m->column == HLV_HTTP_UPSTREAM_GRPC
        && SSL_CTX_set_alpn_protos(conf->ssl->ctx, h2, sizeof(h2) - 1) != 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_set_alpn_protos() failed");
        return HLV_CONF_ERROR;
    }

    // Applied after the other settings, so a raw OpenSSL command can change what the directives
    // above put in the context.
    if (hlv_ssl_conf_commands(cf, conf->ssl, ssl->ssl_conf_commands)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* TLS to the backend: one record shared by the levels that set nothing */
static char *
hlv_http_upstream_merge_ssl(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_conf_t *prev, const hlv_http_upstream_module_conf_t *m,
    const hlv_http_upstream_merge_t *own)
{
    hlv_http_upstream_ssl_conf_t  *ssl, *pssl;

    ssl = own->ssl;
    pssl = own->prev_ssl;

    // Asked before any field below is merged, while the unset marks still tell what this level
    // wrote itself. A level with a setting of its own needs its own context, even if the value
    // equals the enclosing one.
    if (hlv_http_upstream_sets_ssl(conf, ssl)) {
        conf->ssl = hlv_pcalloc_type<hlv_ssl_t>(cf->pool);
        if (conf->ssl == NULL) {
            return HLV_CONF_ERROR;
        }

        conf->ssl->log = cf->log;

    } else if (prev->ssl) {
        // Nothing differs from the enclosing level, so the pointer is shared, along with the
        // context if it has been built.
        conf->ssl = prev->ssl;

    } else {
        // Neither level has a record yet. The new one is also stored in the enclosing level: of
        // two servers that set nothing, the first creates it and the second finds it in prev->ssl,
        // so both end up with one context. Its ctx stays NULL until a level that needs TLS builds
        // it.
        conf->ssl = hlv_pcalloc_type<hlv_ssl_t>(cf->pool);
        if (conf->ssl == NULL) {
            return HLV_CONF_ERROR;
        }

        conf->ssl->log = cf->log;
        prev->ssl = conf->ssl;
    }

    hlv_conf_merge_value(conf->ssl_session_reuse, prev->ssl_session_reuse, 1);
    hlv_conf_merge_bitmask_value(ssl->ssl_protocols, pssl->ssl_protocols,
                                 HLV_CONF_BITMASK_SET|HLV_SSL_TLSv1
                                 |HLV_SSL_TLSv1_1|HLV_SSL_TLSv1_2);
    hlv_conf_merge_str_value(ssl->ssl_ciphers, pssl->ssl_ciphers, "DEFAULT");
    hlv_conf_merge_ptr_value(conf->ssl_name, prev->ssl_name, NULL);
    /* a backend is checked and named unless the configuration says not */
    hlv_conf_merge_value(conf->ssl_server_name, prev->ssl_server_name, 1);
    hlv_conf_merge_value(conf->ssl_verify, prev->ssl_verify, 1);
    hlv_conf_merge_uint_value(ssl->ssl_verify_depth, pssl->ssl_verify_depth,
                              1);
    hlv_conf_merge_str_value(ssl->ssl_trusted_certificate,
                             pssl->ssl_trusted_certificate, "");
    hlv_conf_merge_str_value(ssl->ssl_crl, pssl->ssl_crl, "");
    // These two values belong to the certificate and the key and follow them in inheritance. They
    // are copied before the pointers are merged, because afterwards the unset mark tested here is
    // gone.
    if (conf->ssl_certificate == HLV_CONF_UNSET_PTR) {
        conf->ssl_certificate_at = prev->ssl_certificate_at;
    }

    if (conf->ssl_certificate_key == HLV_CONF_UNSET_PTR) {
        conf->ssl_certificate_key_at = prev->ssl_certificate_key_at;
    }

    hlv_conf_merge_ptr_value(conf->ssl_certificate, prev->ssl_certificate,
                             NULL);
    hlv_conf_merge_ptr_value(conf->ssl_certificate_key,
                             prev->ssl_certificate_key, NULL);
    hlv_conf_merge_ptr_value(conf->ssl_passwords, prev->ssl_passwords, NULL);
    hlv_conf_merge_ptr_value(ssl->ssl_conf_commands, pssl->ssl_conf_commands,
                             NULL);

    /* a shared record is built once */
    if (ssl->ssl && conf->ssl->ctx == NULL) {
        // ctx still being NULL shows that no level sharing this record has built the context. A
        // level whose target does not use TLS builds nothing and leaves that to the next one that
        // does.
        return hlv_http_upstream_set_ssl(cf, conf, ssl, m);
    }

    return HLV_CONF_OK;
}


// Installs the module's handler on the location being configured and returns the location's core
// record, so the caller can read or set more in it.
hlv_http_core_loc_conf_t *
hlv_http_upstream_pass_location(hlv_conf_t *cf, hlv_http_handler_pt handler,
    bool redirect)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);

    clcf->handler = handler;

    // A name such as "/app/" turns the automatic redirect on, "/app" does not. The length is
    // tested first, as an empty name has no last character to read.
    if (redirect
        && clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/')
    {
        clcf->auto_redirect = 1;
    }

    return clcf;
}


// Compiles a pass target that holds n variables into two arrays of code, one for computing the
// length and one for copying the text, returned through lengths and values. Used where the backend
// cannot be known until there is a request.
char *
hlv_http_upstream_pass_compile(hlv_conf_t *cf, hlv_str_t *url, hlv_uint_t n,
    hlv_array_t **lengths, hlv_array_t **values)
{
    hlv_http_script_compile_t  sc;

    sc.cf = cf;
    sc.source = url;
    sc.lengths = lengths;
    sc.values = values;
    sc.variables = n;
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


hlv_http_upstream_srv_conf_t *
hlv_http_upstream_pass_add(hlv_conf_t *cf, hlv_url_t *u, const hlv_str_t *url,
    size_t skip, in_port_t default_port, bool uri_part)
{
    hlv_memzero(u, sizeof(hlv_url_t));

    u->url.len = url->len - skip;
    u->url.data = url->data + skip;
    // Applies only when the target itself names no port.
    u->default_port = default_port;
    u->uri_part = uri_part;
    // The name is not looked up at this point, as it may be that of an upstream block and not a
    // host.
    u->no_resolve = 1;

    return hlv_http_upstream_add(cf, u, 0);
}


/* an unnamed location without a target of its own takes the enclosing
 * one; a limit_except block with a target gets the module's handler */
static void
hlv_http_upstream_merge_target(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_conf_t *prev, const hlv_http_upstream_merge_t *own)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);

    // Tells whether this level has a target made of variables. Such a target leaves upstream NULL,
    // so testing upstream alone would take the level for one without a target. Modules without
    // such targets leave the hook out.
    auto  vars = [own]() {
        return own->target_vars && own->target_vars(own->conf);
    };

    // Both forms of target must be missing before the enclosing one is taken, otherwise a level's
    // own target would be mixed with the outer one.
    if (clcf->noname && conf->upstream == NULL && !vars()) {
        conf->upstream = prev->upstream;

        // The TLS flag belongs to the target, so it moves together with the upstream. Modules
        // without a TLS record leave this pointer NULL.
        if (own->ssl) {
            own->ssl->ssl = own->prev_ssl->ssl;
        }

        // Lets the module take over the parts of the target kept in its own record, which this
        // function cannot see.
        if (own->inherit_target) {
            own->inherit_target(own->conf, own->prev);
        }
    }

    // Comes after the inheritance above, so a target just taken from the enclosing level counts. A
    // handler already set in the block is left alone.
    if (clcf->lmt_excpt && clcf->handler == NULL && own->handler
        && (conf->upstream || vars()))
    {
        clcf->handler = own->handler;
    }
}


// Merges one level of a module's shared settings into conf, with prev as the enclosing level. own
// carries the module's private fields and hooks and may be NULL. The first failure ends the merge
// with HLV_CONF_ERROR and leaves conf partly merged. prev is mostly read, but the TLS step may
// store a newly made record in it for the sibling levels to share.
char *
hlv_http_upstream_merge_conf(hlv_conf_t *cf, hlv_http_upstream_conf_t *conf,
    hlv_http_upstream_conf_t *prev, const hlv_http_upstream_module_conf_t *m,
    const hlv_http_upstream_merge_t *own)
{
    hlv_hash_init_t  hash;

    conf->module = m->word;

    /* storing and caching exclude each other: a level that enables one
     * never inherits the other */
    if (conf->store == 1) {
        // Written before the two -1 tests below. With a cache in the server block and store on in
        // a location, the location's cache goes from -1 to 0 here and so is not inherited.
        conf->cache = 0;
    }

    if (conf->cache == 1) {
        conf->store = 0;
    }

    // The compiled store path travels with the flag. An outer level that is itself unset counts as
    // off, so no -1 is left after this.
    if (conf->store == -1) {
        conf->store = prev->store == -1 ? 0 : prev->store;
        conf->store_lengths = prev->store_lengths;
        conf->store_values = prev->store_values;
    }

    // The zone and the compiled name move along with the flag, and before the cache merge, which
    // looks at the zone. A level that said "off" holds 0 and skips this.
    if (conf->cache == -1) {
        conf->cache = prev->cache == -1 ? 0 : prev->cache;
        conf->cache_zone = prev->cache_zone;
        conf->cache_value = prev->cache_value;
    }

    // Octal: read and write for the owner only.
    hlv_conf_merge_uint_value(conf->store_access, prev->store_access, 0600);
    hlv_conf_merge_uint_value(conf->next_upstream_tries,
                              prev->next_upstream_tries, 0);
    hlv_conf_merge_value(conf->buffering, prev->buffering, 1);
    hlv_conf_merge_value(conf->request_buffering, prev->request_buffering, 1);
    hlv_conf_merge_value(conf->ignore_client_abort, prev->ignore_client_abort,
                         0);
    hlv_conf_merge_value(conf->force_ranges, prev->force_ranges, 0);
    hlv_conf_merge_ptr_value(conf->local, prev->local, NULL);
    hlv_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);
    // Times are in milliseconds, so connecting, sending and reading each get 60 seconds unless
    // configured.
    hlv_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout,
                              60000);
    hlv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    hlv_conf_merge_msec_value(conf->read_timeout, prev->read_timeout, 60000);
    hlv_conf_merge_msec_value(conf->next_upstream_timeout,
                              prev->next_upstream_timeout, 0);
    hlv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    // Has to come before the buffer and cache merges, as both compare against the final value.
    hlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              (size_t) hlv_pagesize);
    hlv_conf_merge_size_value(conf->limit_rate, prev->limit_rate, 0);

    // gRPC and memcached have no such directive, so their buffer limits are neither computed nor
    // checked.
    if (hlv_http_upstream_has(m, "buffers")
        && hlv_http_upstream_merge_buffers(cf, conf, prev, m) != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_bitmask_value(conf->ignore_headers, prev->ignore_headers,
                                 HLV_CONF_BITMASK_SET);

    // Without a directive, the next server is tried on a connection error or a timeout only.
    hlv_conf_merge_bitmask_value(conf->next_upstream, prev->next_upstream,
                                 HLV_CONF_BITMASK_SET
                                 |HLV_HTTP_UPSTREAM_FT_ERROR
                                 |HLV_HTTP_UPSTREAM_FT_TIMEOUT);

    // As with stale responses, "off" cancels the conditions given next to it, so later code can
    // rely on "off" standing alone.
    if (conf->next_upstream & HLV_HTTP_UPSTREAM_FT_OFF) {
        conf->next_upstream = HLV_CONF_BITMASK_SET
                              |HLV_HTTP_UPSTREAM_FT_OFF;
    }

    // Empty for gRPC and memcached, which keep no temporary files and so have no path to merge.
    if (m->temp_path.name.len) {
        if (hlv_conf_merge_path_value(cf, &conf->temp_path, prev->temp_path,
                                      const_cast<hlv_path_init_t *>(
                                          &m->temp_path))
            != HLV_CONF_OK)
        {
            return HLV_CONF_ERROR;
        }
    }

    if ((m->column & HLV_HTTP_UPSTREAM_CACHING)
        && hlv_http_upstream_merge_cache(cf, conf, prev, m, own)
           != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_value(conf->pass_request_headers,
                         prev->pass_request_headers, 1);
    hlv_conf_merge_value(conf->pass_request_body, prev->pass_request_body, 1);
    hlv_conf_merge_value(conf->intercept_errors, prev->intercept_errors, 0);

    // All three are needed: a module with the TLS bit may still pass no hooks, or hooks without a
    // TLS record, and the TLS merge reads own->ssl without checking it.
    if ((m->column & HLV_HTTP_UPSTREAM_TLS) && own && own->ssl
        && hlv_http_upstream_merge_ssl(cf, conf, prev, m, own) != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The module's hook sees the shared settings in their final form. It also runs before the hash
    // sizes are read through own, so it is the place to merge those two fields.
    if (own && own->merge
        && own->merge(cf, own->conf, own->prev) != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    // A module without size settings gets 512 and one bucket of 64 bytes rounded up to the cache
    // line: 64 with 64-byte lines, 128 with 128-byte lines.
    if (m->hide_hash_name) {
        hash.max_size = own && own->hash_max_size ? *own->hash_max_size
                                                  : 512;
        hash.bucket_size = own && own->hash_bucket_size
                           ? *own->hash_bucket_size
                           : hlv_align(64, hlv_cacheline_size);
        hash.name = (char *) m->hide_hash_name;

        if (hlv_http_upstream_hide_headers_hash(cf, conf, prev,
                                                m->hide_headers, &hash)
            != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }
    }

    if (own) {
        hlv_http_upstream_merge_target(cf, conf, prev, own);
    }

    return HLV_CONF_OK;
}
