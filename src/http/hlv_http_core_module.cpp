/*
 * Implements the http core module: its directive table, the handlers that parse its directives,
 * and the creation and merging of its main, server and location structures. Handlers fill those
 * structures while the configuration is read; server, location and limit_except each create a
 * context of their own and parse their block through hlv_http_parse_block(). A field that no
 * directive touched keeps its initial mark, by which handlers recognise duplicates and the merge
 * methods know to take the value of the level above or a default. Merging therefore has to come
 * after parsing, with a parent finished before its children.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// Pairs a method name with a mask that has every bit set except the method's own. ANDing it into a
// mask of refused methods lets that one method through and leaves the others as they were.
typedef struct {
    u_char    *name;
    uint32_t   method;
} hlv_http_method_name_t;


/* a bitmask default carries this bit too, so a merged mask is never 0 */
#define HLV_CONF_BITMASK_SET  1


static hlv_int_t hlv_http_core_preconfiguration(hlv_conf_t *cf);
static hlv_int_t hlv_http_core_postconfiguration(hlv_conf_t *cf);
static void *hlv_http_core_create_main_conf(hlv_conf_t *cf);
static char *hlv_http_core_init_main_conf(hlv_conf_t *cf, void *conf);
static void *hlv_http_core_create_srv_conf(hlv_conf_t *cf);
static char *hlv_http_core_merge_srv_conf(hlv_conf_t *cf,
    void *parent, void *child);
static void *hlv_http_core_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_core_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);

static char *hlv_http_core_server(hlv_conf_t *cf, hlv_command_t *cmd,
    void *dummy);
static char *hlv_http_core_location(hlv_conf_t *cf, hlv_command_t *cmd,
    void *dummy);
static hlv_int_t hlv_http_core_regex_location(hlv_conf_t *cf,
    hlv_http_core_loc_conf_t *clcf, hlv_str_t *regex, hlv_uint_t caseless);

static char *hlv_http_core_types(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_type(hlv_conf_t *cf, hlv_command_t *dummy,
    void *conf);

static char *hlv_http_core_listen(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_server_name(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_root(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_limit_except(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_set_aio(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_directio(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_error_page(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_open_file_cache(hlv_conf_t *cf,
    hlv_command_t *cmd, void *conf);
static char *hlv_http_core_error_log(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_keepalive(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_internal(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_core_resolver(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_gzip_disable(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_disable_symlinks(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

static char *hlv_http_core_lowat_check(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_core_pool_size(hlv_conf_t *cf, void *post, void *data);


// Given to a table row as its post, so the check runs on the value just stored and gets a pointer
// to it; it can refuse the value or still change it.
static hlv_conf_post_t  hlv_http_core_lowat_post =
    { hlv_http_core_lowat_check };

static hlv_conf_post_t  hlv_http_core_pool_size_p =
    { hlv_http_core_pool_size };

/* a header or body read into no room at all would never end */
static hlv_conf_num_bounds_t  hlv_http_core_at_least_one =
    { hlv_conf_check_num_bounds, 1, -1 };

static char *hlv_http_core_alignment_check(hlv_conf_t *cf, void *post,
    void *data);

static hlv_conf_post_t  hlv_http_core_alignment_post =
    { hlv_http_core_alignment_check };


// The enum and bitmask tables from here on carry no length. The null string in the last row is
// what ends the search for a word, so new rows go above it.
static hlv_conf_enum_t  hlv_http_core_request_body_in_file[] = {
    { hlv_string("off"), HLV_HTTP_REQUEST_BODY_FILE_OFF },
    { hlv_string("on"), HLV_HTTP_REQUEST_BODY_FILE_ON },
    { hlv_string("clean"), HLV_HTTP_REQUEST_BODY_FILE_CLEAN },
    { hlv_null_string, 0 }
};


static hlv_conf_enum_t  hlv_http_core_satisfy[] = {
    { hlv_string("all"), HLV_HTTP_SATISFY_ALL },
    { hlv_string("any"), HLV_HTTP_SATISFY_ANY },
    { hlv_null_string, 0 }
};


static hlv_conf_enum_t  hlv_http_core_lingering_close[] = {
    { hlv_string("off"), HLV_HTTP_LINGERING_OFF },
    { hlv_string("on"), HLV_HTTP_LINGERING_ON },
    { hlv_string("always"), HLV_HTTP_LINGERING_ALWAYS },
    { hlv_null_string, 0 }
};


static hlv_conf_enum_t  hlv_http_core_server_tokens[] = {
    { hlv_string("off"), HLV_HTTP_SERVER_TOKENS_OFF },
    { hlv_string("on"), HLV_HTTP_SERVER_TOKENS_ON },
    { hlv_string("build"), HLV_HTTP_SERVER_TOKENS_BUILD },
    { hlv_null_string, 0 }
};


static hlv_conf_enum_t  hlv_http_core_if_modified_since[] = {
    { hlv_string("off"), HLV_HTTP_IMS_OFF },
    { hlv_string("exact"), HLV_HTTP_IMS_EXACT },
    { hlv_string("before"), HLV_HTTP_IMS_BEFORE },
    { hlv_null_string, 0 }
};


// The words of a bitmask directive are combined: "keepalive_disable msie6 safari" sets both bits,
// where the enum tables above pick a single value.
static hlv_conf_bitmask_t  hlv_http_core_keepalive_disable[] = {
    { hlv_string("none"), HLV_HTTP_KEEPALIVE_DISABLE_NONE },
    { hlv_string("msie6"), HLV_HTTP_KEEPALIVE_DISABLE_MSIE6 },
    { hlv_string("safari"), HLV_HTTP_KEEPALIVE_DISABLE_SAFARI },
    { hlv_null_string, 0 }
};


static hlv_conf_enum_t  hlv_http_gzip_http_version[] = {
    { hlv_string("1.0"), HLV_HTTP_VERSION_10 },
    { hlv_string("1.1"), HLV_HTTP_VERSION_11 },
    { hlv_null_string, 0 }
};


static hlv_conf_bitmask_t  hlv_http_gzip_proxied_mask[] = {
    { hlv_string("off"), HLV_HTTP_GZIP_PROXIED_OFF },
    { hlv_string("expired"), HLV_HTTP_GZIP_PROXIED_EXPIRED },
    { hlv_string("no-cache"), HLV_HTTP_GZIP_PROXIED_NO_CACHE },
    { hlv_string("no-store"), HLV_HTTP_GZIP_PROXIED_NO_STORE },
    { hlv_string("private"), HLV_HTTP_GZIP_PROXIED_PRIVATE },
    { hlv_string("no_last_modified"), HLV_HTTP_GZIP_PROXIED_NO_LM },
    { hlv_string("no_etag"), HLV_HTTP_GZIP_PROXIED_NO_ETAG },
    { hlv_string("auth"), HLV_HTTP_GZIP_PROXIED_AUTH },
    { hlv_string("any"), HLV_HTTP_GZIP_PROXIED_ANY },
    { hlv_null_string, 0 }
};


/* the rows of the directive table below differ only in what they set */
#define HLV_HTTP_MAIN_SLOT(n, t, s, f)                                       \
    { .name = hlv_string(n), .type = HLV_HTTP_MAIN_CONF|(t), .set = (s),     \
      .conf = HLV_HTTP_MAIN_CONF_OFFSET,                                     \
      .offset = offsetof(hlv_http_core_main_conf_t, f) }

// For directives valid in the http block and in a server. The value lands in the server structure
// of the level it was read at, and the http level's structure later serves as the parent in
// hlv_http_core_merge_srv_conf().
#define HLV_HTTP_SRV_SLOT(n, t, s, f)                                        \
    { .name = hlv_string(n), .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|(t), \
      .set = (s), .conf = HLV_HTTP_SRV_CONF_OFFSET,                          \
      .offset = offsetof(hlv_http_core_srv_conf_t, f) }

// The three levels at which most location settings may stand. A directive valid in a further place
// ORs the extra bit in, as "root" does with HLV_HTTP_LIF_CONF.
#define HLV_HTTP_LOC_CTX  (HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF)

// The value goes into the location structure of whichever level the directive stands in; http and
// server levels have such a structure too, so that locations can inherit from it.
#define HLV_HTTP_LOC_SLOT(n, t, s, f)                                        \
    { .name = hlv_string(n), .type = HLV_HTTP_LOC_CTX|(t), .set = (s),       \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                      \
      .offset = offsetof(hlv_http_core_loc_conf_t, f) }

// As above, with a post pointer: either the table of words for an enum or bitmask setter, or a
// check to run on the stored number.
#define HLV_HTTP_LOC_SLOT_P(n, t, s, f, p)                                   \
    { .name = hlv_string(n), .type = HLV_HTTP_LOC_CTX|(t), .set = (s),       \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                      \
      .offset = offsetof(hlv_http_core_loc_conf_t, f), .post = (p) }


static hlv_command_t  hlv_http_core_commands[] = {

    HLV_HTTP_MAIN_SLOT("variables_hash_max_size", HLV_CONF_TAKE1,
                       hlv_conf_set_num_slot, variables_hash_max_size),

    HLV_HTTP_MAIN_SLOT("variables_hash_bucket_size", HLV_CONF_TAKE1,
                       hlv_conf_set_num_slot, variables_hash_bucket_size),

    HLV_HTTP_MAIN_SLOT("server_names_hash_max_size", HLV_CONF_TAKE1,
                       hlv_conf_set_num_slot, server_names_hash_max_size),

    HLV_HTTP_MAIN_SLOT("server_names_hash_bucket_size", HLV_CONF_TAKE1,
                       hlv_conf_set_num_slot, server_names_hash_bucket_size),

    { .name = hlv_string("server"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      .set = hlv_http_core_server },

    { .name = hlv_string("connection_pool_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_srv_conf_t, connection_pool_size),
      .post = &hlv_http_core_pool_size_p },

    { .name = hlv_string("request_pool_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_srv_conf_t, request_pool_size),
      .post = &hlv_http_core_pool_size_p },

    HLV_HTTP_SRV_SLOT("client_header_timeout", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, client_header_timeout),

    { .name = hlv_string("client_header_buffer_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot, .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_srv_conf_t, client_header_buffer_size),
      .post = &hlv_http_core_at_least_one },

    HLV_HTTP_SRV_SLOT("large_client_header_buffers", HLV_CONF_TAKE2,
                      hlv_conf_set_bufs_slot, large_client_header_buffers),

    HLV_HTTP_SRV_SLOT("ignore_invalid_headers", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, ignore_invalid_headers),

    HLV_HTTP_SRV_SLOT("merge_slashes", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, merge_slashes),

    HLV_HTTP_SRV_SLOT("underscores_in_headers", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, underscores_in_headers),

    { .name = hlv_string("location"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_BLOCK
              |HLV_CONF_TAKE12,
      .set = hlv_http_core_location },

    { .name = hlv_string("listen"),
      .type = HLV_HTTP_SRV_CONF|HLV_CONF_1MORE,
      .set = hlv_http_core_listen,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    { .name = hlv_string("server_name"),
      .type = HLV_HTTP_SRV_CONF|HLV_CONF_1MORE,
      .set = hlv_http_core_server_name,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("types_hash_max_size", HLV_CONF_TAKE1,
                      hlv_conf_set_num_slot, types_hash_max_size),

    HLV_HTTP_LOC_SLOT("types_hash_bucket_size", HLV_CONF_TAKE1,
                      hlv_conf_set_num_slot, types_hash_bucket_size),

    { .name = hlv_string("types"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      .set = hlv_http_core_types,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("default_type", HLV_CONF_TAKE1,
                      hlv_conf_set_str_slot, default_type),

    { .name = hlv_string("root"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_core_root,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("alias"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_core_root,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("limit_except"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_BLOCK|HLV_CONF_1MORE,
      .set = hlv_http_core_limit_except,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("client_max_body_size", HLV_CONF_TAKE1,
                      hlv_conf_set_off_slot, client_max_body_size),

    HLV_HTTP_LOC_SLOT_P("client_body_buffer_size", HLV_CONF_TAKE1,
                        hlv_conf_set_size_slot, client_body_buffer_size,
                        &hlv_http_core_at_least_one),

    HLV_HTTP_LOC_SLOT("client_body_timeout", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, client_body_timeout),

    HLV_HTTP_LOC_SLOT("client_body_temp_path", HLV_CONF_TAKE1234,
                      hlv_conf_set_path_slot, client_body_temp_path),

    HLV_HTTP_LOC_SLOT_P("client_body_in_file_only", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, client_body_in_file_only,
                        &hlv_http_core_request_body_in_file),

    HLV_HTTP_LOC_SLOT("client_body_in_single_buffer", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, client_body_in_single_buffer),

    { .name = hlv_string("sendfile"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_loc_conf_t, sendfile) },

    HLV_HTTP_LOC_SLOT("sendfile_max_chunk", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, sendfile_max_chunk),

    HLV_HTTP_LOC_SLOT("subrequest_output_buffer_size", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, subrequest_output_buffer_size),

    { .name = hlv_string("aio"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_TAKE1,
      .set = hlv_http_core_set_aio,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("aio_write", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, aio_write),

    HLV_HTTP_LOC_SLOT("read_ahead", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, read_ahead),

    { .name = hlv_string("directio"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_TAKE1,
      .set = hlv_http_core_directio,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT_P("directio_alignment", HLV_CONF_TAKE1,
                        hlv_conf_set_off_slot, directio_alignment,
                        &hlv_http_core_alignment_post),

    HLV_HTTP_LOC_SLOT("tcp_nopush", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, tcp_nopush),

    HLV_HTTP_LOC_SLOT("tcp_nodelay", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, tcp_nodelay),

    HLV_HTTP_LOC_SLOT("send_timeout", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, send_timeout),

    HLV_HTTP_LOC_SLOT_P("send_lowat", HLV_CONF_TAKE1,
                        hlv_conf_set_size_slot, send_lowat,
                        &hlv_http_core_lowat_post),

    HLV_HTTP_LOC_SLOT("postpone_output", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, postpone_output),

    { .name = hlv_string("limit_rate"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_size_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_loc_conf_t, limit_rate) },

    { .name = hlv_string("limit_rate_after"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_size_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_loc_conf_t, limit_rate_after) },

    HLV_HTTP_LOC_SLOT("keepalive_time", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, keepalive_time),

    { .name = hlv_string("keepalive_timeout"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_TAKE12,
      .set = hlv_http_core_keepalive,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("keepalive_requests", HLV_CONF_TAKE1,
                      hlv_conf_set_num_slot, keepalive_requests),

    HLV_HTTP_LOC_SLOT_P("keepalive_disable", HLV_CONF_TAKE12,
                        hlv_conf_set_bitmask_slot, keepalive_disable,
                        &hlv_http_core_keepalive_disable),

    HLV_HTTP_LOC_SLOT_P("satisfy", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, satisfy,
                        &hlv_http_core_satisfy),

    HLV_HTTP_LOC_SLOT("auth_delay", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, auth_delay),

    { .name = hlv_string("internal"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = hlv_http_core_internal,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT_P("lingering_close", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, lingering_close,
                        &hlv_http_core_lingering_close),

    HLV_HTTP_LOC_SLOT("lingering_time", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, lingering_time),

    HLV_HTTP_LOC_SLOT("lingering_timeout", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, lingering_timeout),

    HLV_HTTP_LOC_SLOT("reset_timedout_connection", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, reset_timedout_connection),

    HLV_HTTP_LOC_SLOT("absolute_redirect", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, absolute_redirect),

    HLV_HTTP_LOC_SLOT("server_name_in_redirect", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, server_name_in_redirect),

    HLV_HTTP_LOC_SLOT("port_in_redirect", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, port_in_redirect),

    HLV_HTTP_LOC_SLOT("msie_padding", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, msie_padding),

    HLV_HTTP_LOC_SLOT("msie_refresh", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, msie_refresh),

    HLV_HTTP_LOC_SLOT("log_not_found", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, log_not_found),

    HLV_HTTP_LOC_SLOT("log_subrequest", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, log_subrequest),

    HLV_HTTP_LOC_SLOT("recursive_error_pages", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, recursive_error_pages),

    HLV_HTTP_LOC_SLOT_P("server_tokens", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, server_tokens,
                        &hlv_http_core_server_tokens),

    HLV_HTTP_LOC_SLOT_P("if_modified_since", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, if_modified_since,
                        &hlv_http_core_if_modified_since),

    HLV_HTTP_LOC_SLOT("max_ranges", HLV_CONF_TAKE1,
                      hlv_conf_set_num_slot, max_ranges),

    HLV_HTTP_LOC_SLOT("chunked_transfer_encoding", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, chunked_transfer_encoding),

    HLV_HTTP_LOC_SLOT("etag", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, etag),

    { .name = hlv_string("error_page"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_2MORE,
      .set = hlv_http_core_error_page,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("post_action"),
      .type = HLV_HTTP_LOC_CTX|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_loc_conf_t, post_action) },

    { .name = hlv_string("error_log"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_1MORE,
      .set = hlv_http_core_error_log,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("open_file_cache"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_TAKE12,
      .set = hlv_http_core_open_file_cache,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_core_loc_conf_t, open_file_cache) },

    HLV_HTTP_LOC_SLOT("open_file_cache_valid", HLV_CONF_TAKE1,
                      hlv_conf_set_sec_slot, open_file_cache_valid),

    HLV_HTTP_LOC_SLOT("open_file_cache_min_uses", HLV_CONF_TAKE1,
                      hlv_conf_set_num_slot, open_file_cache_min_uses),

    HLV_HTTP_LOC_SLOT("open_file_cache_errors", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, open_file_cache_errors),

    HLV_HTTP_LOC_SLOT("open_file_cache_events", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, open_file_cache_events),

    { .name = hlv_string("resolver"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_1MORE,
      .set = hlv_http_core_resolver,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LOC_SLOT("resolver_timeout", HLV_CONF_TAKE1,
                      hlv_conf_set_msec_slot, resolver_timeout),

    HLV_HTTP_LOC_SLOT("gzip_vary", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, gzip_vary),

    HLV_HTTP_LOC_SLOT_P("gzip_http_version", HLV_CONF_TAKE1,
                        hlv_conf_set_enum_slot, gzip_http_version,
                        &hlv_http_gzip_http_version),

    HLV_HTTP_LOC_SLOT_P("gzip_proxied", HLV_CONF_1MORE,
                        hlv_conf_set_bitmask_slot, gzip_proxied,
                        &hlv_http_gzip_proxied_mask),

    { .name = hlv_string("gzip_disable"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_1MORE,
      .set = hlv_http_gzip_disable,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("disable_symlinks"),
      .type = HLV_HTTP_LOC_CTX|HLV_CONF_TAKE12,
      .set = hlv_http_disable_symlinks,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


// The core variables are added in preconfiguration, before the block's contents are parsed, so
// that directives can already refer to them. The merge methods run after parsing, when it is known
// which fields were left unset.
static hlv_http_module_t  hlv_http_core_module_ctx = {
    .preconfiguration = hlv_http_core_preconfiguration,
    .postconfiguration = hlv_http_core_postconfiguration,
    .create_main_conf = hlv_http_core_create_main_conf,
    .init_main_conf = hlv_http_core_init_main_conf,
    .create_srv_conf = hlv_http_core_create_srv_conf,
    .merge_srv_conf = hlv_http_core_merge_srv_conf,
    .create_loc_conf = hlv_http_core_create_loc_conf,
    .merge_loc_conf = hlv_http_core_merge_loc_conf,
};


hlv_module_t  hlv_http_core_module = {
    .ctx = &hlv_http_core_module_ctx,
    .commands = hlv_http_core_commands,
    .type = HLV_HTTP_MODULE,
};


hlv_str_t  hlv_http_core_get_method = { 3, (u_char *) "GET" };

hlv_str_t  hlv_http_html_default_types[] = {
    hlv_string("text/html"),
    hlv_null_string
};


// Returns the context of the block being read. hlv_http_parse_block() exchanges cf->ctx while a
// nested block is parsed, so a handler that needs its surrounding level asks before it starts on
// its own block.
static hlv_http_conf_ctx_t *
hlv_http_current_ctx(hlv_conf_t *cf)
{
    return static_cast<hlv_http_conf_ctx_t *>(cf->ctx);
}


/* parses a block with its own context and command context */
static char *
hlv_http_parse_block(hlv_conf_t *cf, hlv_http_conf_ctx_t *ctx,
    hlv_uint_t cmd_type)
{
    char        *rv;
    // Holds the whole parser state of the outer block. It is copied back on failure as well as on
    // success, so directives after the closing brace are again read with the outer context and
    // command type.
    hlv_conf_t   save;

    save = *cf;
    cf->ctx = ctx;
    cf->cmd_type = cmd_type;

    // A null file name makes the parser go on in the file already open, through the block whose
    // opening brace it has just read.
    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}


// Handles a server block: creates its context, enters the server in the main structure's list,
// parses the contents and, if they held no listen directive, adds a default address. The dummy
// argument is unused because the table row names no configuration.
static char *
hlv_http_core_server(hlv_conf_t *cf, hlv_command_t *cmd, void *dummy)
{
    char                        *rv;
    u_char                       text[HLV_SOCKADDR_STRLEN];
    struct sockaddr_in          *sin;
    hlv_http_conf_ctx_t         *ctx;
    hlv_http_listen_opt_t        lsopt;
    hlv_http_core_srv_conf_t    *cscf, **cscfp;
    hlv_http_core_main_conf_t   *cmcf;

    (void) cmd;
    (void) dummy;

    // The last argument is true because a server needs a server structure of its own; location and
    // limit_except pass false and keep working with the one of their surrounding server.
    ctx = hlv_http_create_conf_ctx(cf, hlv_http_current_ctx(cf), true);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    /* the server configuration knows its own context */

    cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               ctx, hlv_http_core_module);
    // From the server structure alone the location and other modules' settings of this server can
    // now be reached.
    cscf->ctx = ctx;

    cmcf = hlv_http_conf_ctx_main_conf<hlv_http_core_main_conf_t>(
               ctx, hlv_http_core_module);

    // The list holds pointers, not structures, so it can grow while server names and listen
    // addresses keep pointing to the same hlv_http_core_srv_conf_t.
    cscfp = hlv_array_push_type<hlv_http_core_srv_conf_t *>(&cmcf->servers);
    if (cscfp == NULL) {
        return HLV_CONF_ERROR;
    }

    *cscfp = cscf;

    rv = hlv_http_parse_block(cf, ctx, HLV_HTTP_SRV_CONF);

    // hlv_http_core_listen() sets cscf->listen, so the flag can only be judged after the block has
    // been parsed. When parsing failed, the default address is skipped and the error goes back in
    // rv.
    if (rv == HLV_CONF_OK && !cscf->listen) {
        hlv_memzero(&lsopt, sizeof(hlv_http_listen_opt_t));

        sin = hlv_pcalloc_type<struct sockaddr_in>(cf->pool);
        if (sin == NULL) {
            return HLV_CONF_ERROR;
        }

        sin->sin_family = AF_INET;
        // Ports below 1024 traditionally need root on Unix, so a process with user id 0 gets port
        // 80 and any other gets 8000.
        sin->sin_port = htons((getuid() == 0) ? 80 : 8000);
        sin->sin_addr.s_addr = INADDR_ANY;

        lsopt.sockaddr = (struct sockaddr *) sin;
        lsopt.socklen = sizeof(struct sockaddr_in);

        lsopt.backlog = HLV_LISTEN_BACKLOG;
        // The value -1 stands for "not configured" in these three fields. hlv_http_core_listen()
        // starts from the same values, so an implied address behaves like a listen directive
        // without parameters.
        lsopt.rcvbuf = -1;
        lsopt.sndbuf = -1;
        lsopt.fastopen = -1;
        lsopt.wildcard = 1;

        lsopt.addr_text.len = hlv_sock_ntop(lsopt.sockaddr, lsopt.socklen,
                                            text, HLV_INET_PORT_ADDRSTRLEN, 1);

        // The text was formatted into a buffer on the stack, while the listen options need it for
        // longer. The copy has exactly addr_text.len bytes and no terminating zero, so it must be
        // used with its length.
        lsopt.addr_text.data = hlv_pnalloc_type<u_char>(cf->pool,
                                                        lsopt.addr_text.len);
        if (lsopt.addr_text.data == NULL) {
            return HLV_CONF_ERROR;
        }

        hlv_memcpy(lsopt.addr_text.data, text, lsopt.addr_text.len);

        if (hlv_http_add_listen(cf, cscf, &lsopt) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return rv;
}


/* the modifier of a one-argument location, and the name after it */
static hlv_uint_t
hlv_http_location_modifier(hlv_str_t *name, hlv_str_t *mod)
{
    // The order matters: "~*" has to be tried before "~". Otherwise "~*\.gif$" would be taken for
    // a case-sensitive regex with the pattern "*\.gif$". With this order it gives the modifier
    // "~*" and the pattern "\.gif$".
    static const char  *mods[] = { "=", "^~", "~*", "~" };

    for (const char *m : mods) {
        size_t  len = strlen(m);

        if (name->len >= len && hlv_strncmp(name->data, m, len) == 0) {
            // The modifier and the name share the bytes of one argument, so mod is not
            // zero-terminated at its end and has to be judged by its length and first characters.
            // The caller passes its own copy of the string header, and the argument list keeps the
            // full text.
            mod->len = len;
            mod->data = name->data;
            name->len -= len;
            name->data += len;
            return 1;
        }
    }

    return 0;
}


// Handles a location block at server level or inside another location. The modifier and name are
// settled first, then the place in the surrounding location is checked, then the location is added
// to the parent's list, and only then is the block parsed. That order is needed because locations
// nested in the block look at this one's name, exact_match and named fields.
static char *
hlv_http_core_location(hlv_conf_t *cf, hlv_command_t *cmd, void *dummy)
{
    char                      *rv;
    hlv_str_t                 *value, name, mod;
    hlv_http_conf_ctx_t       *ctx, *pctx;
    hlv_http_core_loc_conf_t  *clcf, *pclcf;

    (void) cmd;
    (void) dummy;

    pctx = hlv_http_current_ctx(cf);

    ctx = hlv_http_create_conf_ctx(cf, pctx, false);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               ctx, hlv_http_core_module);
    // Links the core structure to the whole array it belongs to, which also holds the other
    // modules' settings for this location.
    clcf->loc_conf = ctx->loc_conf;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The count includes the directive's own name: "location = /x" arrives as three arguments,
    // "location =/x" and "location /x" as two.
    if (cf->args->nelts == 3) {
        mod = value[1];
        name = value[2];

        // A modifier standing alone is a complete argument, so hlv_strcmp() can compare it with
        // the two-character forms. Anything except "=", "~", "^~" and "~*" is refused here, which
        // lets the branches below rely on length and first character.
        if (!((mod.len == 1 && (mod.data[0] == '=' || mod.data[0] == '~'))
              || (mod.len == 2 && (hlv_strcmp(mod.data, "^~") == 0
                                   || hlv_strcmp(mod.data, "~*") == 0))))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid location modifier \"%V\"", &value[1]);
            return HLV_CONF_ERROR;
        }

    } else {
        name = value[1];
        mod.len = 0;
        mod.data = NULL;

        hlv_http_location_modifier(&name, &mod);
    }

    // From here both spellings look the same. For example "=/x" and "= /x" each leave a modifier
    // of length 1 and the name "/x".
    if (mod.len == 1 && mod.data[0] == '=') {
        clcf->name = name;
        clcf->exact_match = 1;

    } else if (mod.len == 2 && mod.data[0] == '^') {
        clcf->name = name;
        clcf->noregex = 1;

    } else if (mod.len) {
        // Only "~" and "~*" are left at this point, so a length of 2 means that letter case is to
        // be ignored.
        if (hlv_http_core_regex_location(cf, clcf, &name, mod.len == 2)
            != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }

    } else {
        clcf->name = name;

        // A leading "@" counts only when there is no modifier; "= @x" is an exact location whose
        // name happens to begin with that character.
        if (name.len && name.data[0] == '@') {
            clcf->named = 1;
        }
    }

    pclcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               pctx, hlv_http_core_module);

    // cf->cmd_type still describes the surrounding block, as the new one has not been entered. At
    // server level pclcf is the server's own location structure, not a location with a name, so
    // there is nothing to check against.
    if (cf->cmd_type == HLV_HTTP_LOC_CONF) {

        if (pclcf->exact_match) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside "
                               "the exact location \"%V\"",
                               &clcf->name, &pclcf->name);
            return HLV_CONF_ERROR;
        }

        if (pclcf->named) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside "
                               "the named location \"%V\"",
                               &clcf->name, &pclcf->name);
            return HLV_CONF_ERROR;
        }

        if (clcf->named) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "named location \"%V\" can be "
                               "on the server level only",
                               &clcf->name);
            return HLV_CONF_ERROR;
        }

        // A nested prefix location has to lie under its parent: inside "/img/", the name
        // "/img/big/" passes and "/css/" does not. The length is compared first so that a name
        // shorter than the parent's is refused before pclcf->name.len bytes of it are looked at.
        // Regex locations have no prefix to compare and are let through.
        if (clcf->regex == NULL
            && (clcf->name.len < pclcf->name.len
                || hlv_filename_cmp(clcf->name.data, pclcf->name.data,
                                    pclcf->name.len)
                   != 0))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "location \"%V\" is outside location \"%V\"",
                               &clcf->name, &pclcf->name);
            return HLV_CONF_ERROR;
        }
    }

    if (hlv_http_add_location(cf, &pclcf->locations, clcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_parse_block(cf, ctx, HLV_HTTP_LOC_CONF);

    return rv;
}


// Compiles the pattern of a "~" or "~*" location and makes the pattern, without its modifier, the
// location's name. On failure the name stays unset and HLV_ERROR makes hlv_http_core_location()
// give up before the location is added to any list.
static hlv_int_t
hlv_http_core_regex_location(hlv_conf_t *cf, hlv_http_core_loc_conf_t *clcf,
    hlv_str_t *regex, hlv_uint_t caseless)
{
    u_char               errstr[HLV_MAX_CONF_ERRSTR];
    hlv_regex_compile_t  rc;

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    rc.pattern = *regex;
    // err.len goes in as the room available in errstr. The buffer lives on this stack frame, so a
    // message in it has to be used before the method returns.
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;
    rc.options = caseless ? HLV_REGEX_CASELESS : 0;

    clcf->regex = hlv_http_regex_compile(cf, &rc);
    if (clcf->regex == NULL) {
        return HLV_ERROR;
    }

    clcf->name = *regex;

    return HLV_OK;
}


// Reads a types block by installing hlv_http_core_type() as the handler for its lines, because
// these lines begin with a content type rather than with a directive name.
static char *
hlv_http_core_types(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char        *rv;
    hlv_conf_t   save;
    auto        *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);

    (void) cmd;

    // Created on first use only, so several types blocks at one level add to the same array.
    if (clcf->types == NULL) {
        clcf->types = hlv_array_create(cf->pool, 64, sizeof(hlv_hash_key_t));
        if (clcf->types == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    // Besides restoring the position in the context, putting the saved copy back removes the
    // handler again; with it still in place, the directives after the block would be read as
    // content types.
    save = *cf;
    cf->handler = hlv_http_core_type;
    cf->handler_conf = conf;

    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}


// Takes one line of a types block. "image/jpeg jpg jpeg;" arrives as three values: the first is
// the content type, and each of the others becomes a key, here two keys that share one
// content_type string.
static char *
hlv_http_core_type(hlv_conf_t *cf, hlv_command_t *dummy, void *conf)
{
    hlv_str_t       *value, *content_type, *old;
    hlv_uint_t       i, n, hash;
    hlv_hash_key_t  *type;
    auto            *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);

    (void) dummy;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // With a handler installed, ordinary directives are not looked up, so "include" has to be
    // recognised here for a types block to pull in another file.
    if (hlv_strcmp(value[0].data, "include") == 0) {
        if (cf->args->nelts != 2) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid number of arguments"
                               " in \"include\" directive");
            return HLV_CONF_ERROR;
        }

        return hlv_conf_include(cf, dummy, conf);
    }

    // The keys keep a pointer to this string header, so it is allocated from the pool instead of
    // pointing into the argument list.
    content_type = hlv_palloc_type<hlv_str_t>(cf->pool);
    if (content_type == NULL) {
        return HLV_CONF_ERROR;
    }

    *content_type = value[0];

    for (i = 1; i < cf->args->nelts; i++) {

        // Lower-cases the extension in place as well as hashing it. It must come before the search
        // below: "JPG" then meets an earlier "jpg" as a duplicate, and the stored key is in lower
        // case.
        hash = hlv_hash_strlow(value[i].data, value[i].data, value[i].len);

        type = hlv_array_elts<hlv_hash_key_t>(clcf->types);
        for (n = 0; n < clcf->types->nelts; n++) {
            // A repeated extension gets the later content type and a warning, not an error. Its
            // entry is changed where it stands and no second key is added, so the hash is built
            // from distinct keys.
            if (hlv_strcmp(value[i].data, type[n].key.data) == 0) {
                old = static_cast<hlv_str_t *>(type[n].value);
                type[n].value = content_type;

                hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                                   "duplicate extension \"%V\", "
                                   "content type: \"%V\", "
                                   "previous content type: \"%V\"",
                                   &value[i], content_type, old);
                goto next;
            }
        }

        type = hlv_array_push_type<hlv_hash_key_t>(clcf->types);
        if (type == NULL) {
            return HLV_CONF_ERROR;
        }

        type->key = value[i];
        type->key_hash = hash;
        type->value = content_type;

    next:
        continue;
    }

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_core_preconfiguration(hlv_conf_t *cf)
{
    return hlv_http_variables_add_core_vars(cf);
}


static hlv_int_t
hlv_http_core_postconfiguration(hlv_conf_t *cf)
{
    (void) cf;

    /* every load starts the chain afresh: a module loaded again on a
     * reload would otherwise wrap its own stage from the last load */
    hlv_http_top_request_body_filter = hlv_http_request_body_save_filter;

    return HLV_OK;
}


static void *
hlv_http_core_create_main_conf(hlv_conf_t *cf)
{
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_palloc_init<hlv_http_core_main_conf_t>(cf->pool);
    if (cmcf == NULL) {
        return NULL;
    }

    // The array has room for four pointers to begin with and grows as hlv_http_core_server() adds
    // servers.
    if (hlv_array_init(&cmcf->servers, cf->pool, 4,
                       sizeof(hlv_http_core_srv_conf_t *))
        != HLV_OK)
    {
        return NULL;
    }

    return cmcf;
}


// Completes the main structure once the http block has been parsed, so that a value set anywhere
// in the block takes precedence over the defaults given here.
static char *
hlv_http_core_init_main_conf(hlv_conf_t *cf, void *conf)
{
    auto  *cmcf = static_cast<hlv_http_core_main_conf_t *>(conf);

    (void) cf;

    hlv_conf_init_uint_value(cmcf->server_names_hash_max_size, 512);
    hlv_conf_init_uint_value(cmcf->server_names_hash_bucket_size,
                             hlv_cacheline_size);

    // Rounds the bucket size up to whole cache lines, whether it was configured or not. With a
    // cache line of 64 bytes, 100 becomes 128 and 128 stays as it is.
    cmcf->server_names_hash_bucket_size =
            hlv_align(cmcf->server_names_hash_bucket_size, hlv_cacheline_size);


    hlv_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    hlv_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    cmcf->variables_hash_bucket_size =
               hlv_align(cmcf->variables_hash_bucket_size, hlv_cacheline_size);

    // Turns the highest capture count into the length of a match vector: one group more for the
    // whole match, then three numbers for each group, as in the classic PCRE vector. Nine captures
    // give (9 + 1) * 3 = 30. Zero stays zero, so a configuration without captures asks for no
    // vector.
    if (cmcf->ncaptures) {
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return HLV_CONF_OK;
}


static void *
hlv_http_core_create_srv_conf(hlv_conf_t *cf)
{
    hlv_http_core_srv_conf_t  *cscf;

    cscf = hlv_palloc_init<hlv_http_core_srv_conf_t>(cf->pool);
    if (cscf == NULL) {
        return NULL;
    }

    // The names are kept in the temporary pool, so they must not be relied on after configuration.
    // What has to last is copied out, as hlv_http_core_merge_srv_conf() does with the first name.
    if (hlv_array_init(&cscf->server_names, cf->temp_pool, 4,
                       sizeof(hlv_http_server_name_t))
        != HLV_OK)
    {
        return NULL;
    }

    // Notes where the parser stands now, at the start of the block; later it will have moved on.
    // The pair allows a message about the server to point to its place in the configuration.
    cscf->file_name = cf->conf_file->file.name.data;
    cscf->line = cf->conf_file->line;

    return cscf;
}


// Merges a server with the http level. Each merge macro keeps the server's value if it was set,
// else takes the http level's, else the default given last. The method then makes sure that the
// server has at least one name and derives its primary one.
static char *
hlv_http_core_merge_srv_conf(hlv_conf_t *cf, void *parent, void *child)
{
    hlv_str_t                 name;
    hlv_http_server_name_t   *sn;
    auto                     *prev = static_cast<hlv_http_core_srv_conf_t *>(
                                         parent);
    auto                     *conf = static_cast<hlv_http_core_srv_conf_t *>(
                                         child);

    hlv_conf_merge_size_value(conf->connection_pool_size,
                              prev->connection_pool_size, 512);
    hlv_conf_merge_size_value(conf->request_pool_size,
                              prev->request_pool_size, 4096);
    hlv_conf_merge_msec_value(conf->client_header_timeout,
                              prev->client_header_timeout, 60000);
    hlv_conf_merge_size_value(conf->client_header_buffer_size,
                              prev->client_header_buffer_size, 1024);
    hlv_conf_merge_bufs_value(conf->large_client_header_buffers,
                              prev->large_client_header_buffers,
                              4, 8192);

    // Can only be checked here, when both values are final. A server that raises
    // connection_pool_size to 16384 and leaves the buffers at their default of 8192 bytes is
    // refused, even though neither directive is wrong by itself.
    if (conf->large_client_header_buffers.size < conf->connection_pool_size) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the \"large_client_header_buffers\" size must be "
                           "equal to or greater than \"connection_pool_size\"");
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_value(conf->ignore_invalid_headers,
                         prev->ignore_invalid_headers, 1);

    hlv_conf_merge_value(conf->merge_slashes, prev->merge_slashes, 1);

    hlv_conf_merge_value(conf->underscores_in_headers,
                         prev->underscores_in_headers, 0);

    if (conf->server_names.nelts == 0) {
        /* the empty name: "Host" without a value, or none at all */
        sn = hlv_array_push_type<hlv_http_server_name_t>(&conf->server_names);
        if (sn == NULL) {
            return HLV_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = conf;
        hlv_str_set(&sn->name, "");
    }

    sn = hlv_array_elts<hlv_http_server_name_t>(&conf->server_names);
    // The first name given becomes the server's primary name; the others serve for matching only.
    name = sn[0].name;

    // hlv_http_core_server_name() cut the leading "~" off by moving the data pointer one byte on.
    // Stepping back one byte brings it into view again, so "~^www" is reported as it was written.
    if (sn->regex) {
        name.len++;
        name.data--;

    } else if (name.len && name.data[0] == '.') {
        name.len--;
        name.data++;
    }

    conf->server_name.len = name.len;
    // Copies the name into the configuration pool, since the array it comes from belongs to the
    // temporary one.
    conf->server_name.data = hlv_pstrdup(cf->pool, &name);
    if (conf->server_name.data == NULL) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// The fields start out with the marks that mean "not set", such as HLV_CONF_UNSET or
// HLV_CONF_UNSET_PTR. Directive handlers compare with them to find duplicates, and
// hlv_http_core_merge_loc_conf() replaces those still present.
static void *
hlv_http_core_create_loc_conf(hlv_conf_t *cf)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_palloc_init<hlv_http_core_loc_conf_t>(cf->pool);
    if (clcf == NULL) {
        return NULL;
    }

    return clcf;
}


static hlv_str_t  hlv_http_core_text_html_type = hlv_string("text/html");
static hlv_str_t  hlv_http_core_image_gif_type = hlv_string("image/gif");
static hlv_str_t  hlv_http_core_image_jpeg_type = hlv_string("image/jpeg");

// The hash values are left at 0 and computed when hlv_http_core_merge_types() copies the rows into
// an array. The null key at the end stops that loop.
static hlv_hash_key_t  hlv_http_core_default_types[] = {
    { hlv_string("html"), 0, &hlv_http_core_text_html_type },
    { hlv_string("gif"), 0, &hlv_http_core_image_gif_type },
    { hlv_string("jpg"), 0, &hlv_http_core_image_jpeg_type },
    { hlv_null_string, 0, NULL }
};


// Builds the hash of clcf->types into clcf->types_hash. The sizes come from a separate structure
// because the parent's hash may have to be built while only the child's sizes have been merged;
// the usual call passes the same structure twice.
static hlv_int_t
hlv_http_core_types_hash(hlv_conf_t *cf, hlv_http_core_loc_conf_t *clcf,
    hlv_http_core_loc_conf_t *sizes)
{
    hlv_hash_init_t  types_hash;

    types_hash.hash = &clcf->types_hash;
    types_hash.key = hlv_hash_key_lc;
    types_hash.max_size = sizes->types_hash_max_size;
    types_hash.bucket_size = sizes->types_hash_bucket_size;
    types_hash.name = (char *) "types_hash";
    types_hash.pool = cf->pool;
    types_hash.temp_pool = NULL;

    return hlv_hash_init(&types_hash,
                         hlv_array_elts<hlv_hash_key_t>(clcf->types),
                         clcf->types->nelts);
}


/* the root or alias of the level above, or "html" under the prefix */
static hlv_int_t
hlv_http_core_merge_root(hlv_conf_t *cf, hlv_http_core_loc_conf_t *prev,
    hlv_http_core_loc_conf_t *conf)
{
    // The four fields describe one setting and are inherited together: alias says how the path is
    // applied, and the two script arrays hold its compiled form when it has variables. Taking only
    // some of them would pair one level's path with another level's rule.
    if (conf->root.data == NULL) {

        conf->alias = prev->alias;
        conf->root = prev->root;
        conf->root_lengths = prev->root_lengths;
        conf->root_values = prev->root_values;

        if (prev->root.data == NULL) {
            hlv_str_set(&conf->root, "html");

            if (hlv_conf_full_name(cf->cycle, &conf->root, 0) != HLV_OK) {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}


/* the types of the level above or the built-in ones, and their hash */
static hlv_int_t
hlv_http_core_merge_types(hlv_conf_t *cf, hlv_http_core_loc_conf_t *prev,
    hlv_http_core_loc_conf_t *conf)
{
    hlv_uint_t       i;
    hlv_hash_key_t  *type;

    // Both sizes have to be final before the hash builds further down, which read them from conf.
    hlv_conf_merge_uint_value(conf->types_hash_max_size,
                              prev->types_hash_max_size, 1024);

    hlv_conf_merge_uint_value(conf->types_hash_bucket_size,
                              prev->types_hash_bucket_size, 64);

    conf->types_hash_bucket_size = hlv_align(conf->types_hash_bucket_size,
                                             hlv_cacheline_size);

    /*
     * the parent's hash is built with this level's sizes when the parent
     * never got merged as a child of its own (the http level)
     */

    if (prev->types && prev->types_hash.buckets == NULL) {
        if (hlv_http_core_types_hash(cf, prev, conf) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // Types are inherited as a whole. A level with a types block of its own takes nothing from its
    // parent, while a level without one shares the parent's array and hash buckets instead of
    // building them again.
    if (conf->types == NULL) {
        conf->types = prev->types;
        conf->types_hash = prev->types_hash;
    }

    // Still null only if neither this level nor the one above has types; the three built-in rows
    // are then copied into an array.
    if (conf->types == NULL) {
        conf->types = hlv_array_create(cf->pool, 3, sizeof(hlv_hash_key_t));
        if (conf->types == NULL) {
            return HLV_ERROR;
        }

        for (i = 0; hlv_http_core_default_types[i].key.len; i++) {
            type = hlv_array_push_type<hlv_hash_key_t>(conf->types);
            if (type == NULL) {
                return HLV_ERROR;
            }

            type->key = hlv_http_core_default_types[i].key;
            type->key_hash =
                       hlv_hash_key_lc(hlv_http_core_default_types[i].key.data,
                                       hlv_http_core_default_types[i].key.len);
            type->value = hlv_http_core_default_types[i].value;
        }
    }

    // Levels that inherited their types already have buckets at this point. A hash is built only
    // for types defined at this level or just filled in from the built-in rows.
    if (conf->types_hash.buckets == NULL) {
        if (hlv_http_core_types_hash(cf, conf, conf) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Merges one level of location settings with the level above it: a server with the http level, a
// location with its server or surrounding location. Parents are merged first, so prev normally
// holds final values. Root, types and the resolver need more than a choice between two values and
// are handled separately.
static char *
hlv_http_core_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    hlv_path_init_t    temp_path = { hlv_string("client_body_temp"), {0, 0, 0} };
    auto              *prev = static_cast<hlv_http_core_loc_conf_t *>(parent);
    auto              *conf = static_cast<hlv_http_core_loc_conf_t *>(child);

    if (hlv_http_core_merge_root(cf, prev, conf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (conf->post_action.data == NULL) {
        conf->post_action = prev->post_action;
    }

    if (hlv_http_core_merge_types(cf, prev, conf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Without an error_log at this or the level above, messages go to the log of the cycle being
    // configured. The pointer refers to the log inside the cycle and makes no copy.
    if (conf->error_log == NULL) {
        if (prev->error_log) {
            conf->error_log = prev->error_log;
        } else {
            conf->error_log = &cf->cycle->new_log;
        }
    }

    // The list is inherited only by a level that has no error_page at all. A single error_page in
    // a location therefore replaces the whole set from above instead of adding to it.
    if (conf->error_pages == NULL && prev->error_pages) {
        conf->error_pages = prev->error_pages;
    }

    hlv_conf_merge_str_value(conf->default_type, prev->default_type,
                             "text/plain");

    // The default is 1048576 bytes. The body buffer below depends on the machine's page size
    // instead: two pages, which is 8192 bytes with pages of 4096.
    hlv_conf_merge_off_value(conf->client_max_body_size,
                             prev->client_max_body_size, 1 * 1024 * 1024);
    hlv_conf_merge_size_value(conf->client_body_buffer_size,
                              prev->client_body_buffer_size,
                              (size_t) 2 * hlv_pagesize);
    hlv_conf_merge_msec_value(conf->client_body_timeout,
                              prev->client_body_timeout, 60000);

    hlv_conf_merge_bitmask_value(conf->keepalive_disable,
                                 prev->keepalive_disable,
                                 (HLV_CONF_BITMASK_SET
                                  |HLV_HTTP_KEEPALIVE_DISABLE_MSIE6));
    hlv_conf_merge_uint_value(conf->satisfy, prev->satisfy,
                              HLV_HTTP_SATISFY_ALL);
    hlv_conf_merge_msec_value(conf->auth_delay, prev->auth_delay, 0);
    hlv_conf_merge_uint_value(conf->if_modified_since, prev->if_modified_since,
                              HLV_HTTP_IMS_EXACT);
    hlv_conf_merge_uint_value(conf->max_ranges, prev->max_ranges,
                              HLV_MAX_INT32_VALUE);
    hlv_conf_merge_uint_value(conf->client_body_in_file_only,
                              prev->client_body_in_file_only,
                              HLV_HTTP_REQUEST_BODY_FILE_OFF);
    hlv_conf_merge_value(conf->client_body_in_single_buffer,
                         prev->client_body_in_single_buffer, 0);
    hlv_conf_merge_value(conf->internal, prev->internal, 0);
    hlv_conf_merge_value(conf->sendfile, prev->sendfile, 0);
    hlv_conf_merge_size_value(conf->sendfile_max_chunk,
                              prev->sendfile_max_chunk, 2 * 1024 * 1024);
    hlv_conf_merge_size_value(conf->subrequest_output_buffer_size,
                              prev->subrequest_output_buffer_size,
                              (size_t) hlv_pagesize);
    hlv_conf_merge_value(conf->aio, prev->aio, HLV_HTTP_AIO_OFF);
    hlv_conf_merge_value(conf->aio_write, prev->aio_write, 0);
    hlv_conf_merge_size_value(conf->read_ahead, prev->read_ahead, 0);
    hlv_conf_merge_off_value(conf->directio, prev->directio,
                             HLV_OPEN_FILE_DIRECTIO_OFF);
    hlv_conf_merge_off_value(conf->directio_alignment, prev->directio_alignment,
                             512);
    hlv_conf_merge_value(conf->tcp_nopush, prev->tcp_nopush, 0);
    hlv_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);

    hlv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    hlv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    hlv_conf_merge_size_value(conf->postpone_output, prev->postpone_output,
                              1460);

    // A null pointer after merging means that no level used the directive, which code applying the
    // limit has to expect.
    hlv_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, NULL);
    hlv_conf_merge_ptr_value(conf->limit_rate_after,
                             prev->limit_rate_after, NULL);

    // The _msec_ values are in milliseconds, so the defaults are one hour for keepalive_time and
    // 75 seconds for keepalive_timeout. keepalive_header, set by the second argument of
    // "keepalive_timeout", is in seconds and defaults to 0.
    hlv_conf_merge_msec_value(conf->keepalive_time,
                              prev->keepalive_time, 3600000);
    hlv_conf_merge_msec_value(conf->keepalive_timeout,
                              prev->keepalive_timeout, 75000);
    hlv_conf_merge_sec_value(conf->keepalive_header,
                             prev->keepalive_header, 0);
    hlv_conf_merge_uint_value(conf->keepalive_requests,
                              prev->keepalive_requests, 1000);
    hlv_conf_merge_uint_value(conf->lingering_close,
                              prev->lingering_close, HLV_HTTP_LINGERING_ON);
    hlv_conf_merge_msec_value(conf->lingering_time,
                              prev->lingering_time, 30000);
    hlv_conf_merge_msec_value(conf->lingering_timeout,
                              prev->lingering_timeout, 5000);
    hlv_conf_merge_msec_value(conf->resolver_timeout,
                              prev->resolver_timeout, 30000);

    if (conf->resolver == NULL) {

        /* one resolver without name servers serves every level below */

        if (prev->resolver == NULL) {
            // The new resolver is stored in prev, not just in conf, so that the next child merged
            // with the same parent finds it and does not create another.
            prev->resolver = hlv_resolver_create(cf, NULL, 0);
            if (prev->resolver == NULL) {
                return HLV_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    if (hlv_conf_merge_path_value(cf, &conf->client_body_temp_path,
                                  prev->client_body_temp_path, &temp_path)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_value(conf->reset_timedout_connection,
                         prev->reset_timedout_connection, 0);
    hlv_conf_merge_value(conf->absolute_redirect,
                         prev->absolute_redirect, 1);
    hlv_conf_merge_value(conf->server_name_in_redirect,
                         prev->server_name_in_redirect, 0);
    hlv_conf_merge_value(conf->port_in_redirect, prev->port_in_redirect, 1);
    hlv_conf_merge_value(conf->msie_padding, prev->msie_padding, 1);
    hlv_conf_merge_value(conf->msie_refresh, prev->msie_refresh, 0);
    hlv_conf_merge_value(conf->log_not_found, prev->log_not_found, 1);
    hlv_conf_merge_value(conf->log_subrequest, prev->log_subrequest, 0);
    hlv_conf_merge_value(conf->recursive_error_pages,
                         prev->recursive_error_pages, 0);
    hlv_conf_merge_value(conf->chunked_transfer_encoding,
                         prev->chunked_transfer_encoding, 1);
    hlv_conf_merge_value(conf->etag, prev->etag, 1);

    hlv_conf_merge_uint_value(conf->server_tokens, prev->server_tokens,
                              HLV_HTTP_SERVER_TOKENS_ON);

    // "open_file_cache off" stores a null pointer, which differs from the unset mark. A location
    // that turns the cache off thus keeps its null here and does not get the parent's cache back.
    hlv_conf_merge_ptr_value(conf->open_file_cache,
                             prev->open_file_cache, NULL);

    hlv_conf_merge_sec_value(conf->open_file_cache_valid,
                             prev->open_file_cache_valid, 60);

    hlv_conf_merge_uint_value(conf->open_file_cache_min_uses,
                              prev->open_file_cache_min_uses, 1);

    hlv_conf_merge_value(conf->open_file_cache_errors,
                         prev->open_file_cache_errors, 0);

    hlv_conf_merge_value(conf->open_file_cache_events,
                         prev->open_file_cache_events, 0);

    hlv_conf_merge_value(conf->gzip_vary, prev->gzip_vary, 0);

    hlv_conf_merge_uint_value(conf->gzip_http_version, prev->gzip_http_version,
                              HLV_HTTP_VERSION_11);
    hlv_conf_merge_bitmask_value(conf->gzip_proxied, prev->gzip_proxied,
                                 (HLV_CONF_BITMASK_SET
                                  |HLV_HTTP_GZIP_PROXIED_OFF));

    hlv_conf_merge_ptr_value(conf->gzip_disable, prev->gzip_disable, NULL);

    // This field uses 3 as its mark for "not set". A level that set it keeps its value, one that
    // did not takes the parent's, and if the parent has the mark as well the result is 0.
    if (conf->gzip_disable_msie6 == 3) {
        conf->gzip_disable_msie6 =
            (prev->gzip_disable_msie6 == 3) ? 0 : prev->gzip_disable_msie6;
    }

    hlv_conf_merge_uint_value(conf->disable_symlinks, prev->disable_symlinks,
                              HLV_DISABLE_SYMLINKS_OFF);
    hlv_conf_merge_ptr_value(conf->disable_symlinks_from,
                             prev->disable_symlinks_from, NULL);

    return HLV_CONF_OK;
}


enum {
    LISTEN_FASTOPEN,
    LISTEN_BACKLOG,
    LISTEN_RCVBUF,
    LISTEN_SNDBUF,
    LISTEN_ACCEPT_FILTER,
    LISTEN_IPV6ONLY,
    LISTEN_SO_KEEPALIVE,
};

// Lists the parameters written as name=value. Plain words such as "ssl" or "reuseport" have no row
// here and are compared one by one in hlv_http_core_listen_param().
static const hlv_conf_param_name_t  listen_params[] = {
    { hlv_string("fastopen"), LISTEN_FASTOPEN },
    { hlv_string("backlog"), LISTEN_BACKLOG },
    { hlv_string("rcvbuf"), LISTEN_RCVBUF },
    { hlv_string("sndbuf"), LISTEN_SNDBUF },
    { hlv_string("accept_filter"), LISTEN_ACCEPT_FILTER },
    { hlv_string("ipv6only"), LISTEN_IPV6ONLY },
    { hlv_string("so_keepalive"), LISTEN_SO_KEEPALIVE },
    { hlv_null_string, 0 }
};


/* "so_keepalive=idle:intvl:cnt", any of them empty, not all of them */
static hlv_int_t
hlv_http_core_listen_keepalive(hlv_str_t *pv, hlv_http_listen_opt_t *lsopt)
{
    u_char     *p, *end;
    hlv_str_t   s;
    hlv_int_t   idle, intvl, cnt;

    end = pv->data + pv->len;
    // Zero means that a part was left empty, and it stays in the result for the parts not given.
    idle = intvl = cnt = 0;

    s.data = pv->data;

    // Traced with "30m::10": the first part is "30m", which gives idle = 1800 seconds; the second
    // colon follows at once, so the next part has length 0 and intvl stays 0; the rest, "10",
    // becomes cnt.
    p = hlv_strlchr(s.data, end, ':');
    if (p == NULL) {
        p = end;
    }

    s.len = p - s.data;

    if (s.len) {
        idle = hlv_parse_time(&s, 1);
        // The socket options take an int, so the range is checked while the value is still in the
        // wider type, before the casts at the end.
        if (idle == HLV_ERROR || idle > INT_MAX) {
            return HLV_ERROR;
        }
    }

    // If no colon was found, p is already at the end and the next part starts there with length 0.
    // Thus "30m" by itself is valid and sets only the idle time.
    s.data = (p < end) ? (p + 1) : end;

    p = hlv_strlchr(s.data, end, ':');
    if (p == NULL) {
        p = end;
    }

    s.len = p - s.data;

    if (s.len) {
        intvl = hlv_parse_time(&s, 1);
        if (intvl == HLV_ERROR || intvl > INT_MAX) {
            return HLV_ERROR;
        }
    }

    s.data = (p < end) ? (p + 1) : end;

    s.len = end - s.data;

    if (s.len) {
        cnt = hlv_atoi(s.data, s.len);
        if (cnt == HLV_ERROR || cnt > INT_MAX) {
            return HLV_ERROR;
        }
    }

    // Refuses a value that sets nothing, such as "::" or an empty one, and also one whose three
    // numbers are all zero.
    if (idle == 0 && intvl == 0 && cnt == 0) {
        return HLV_ERROR;
    }

    // Written only after all three parts have been accepted, so a refused value leaves the options
    // untouched.
    lsopt->tcp_keepidle = (int) idle;
    lsopt->tcp_keepintvl = (int) intvl;
    lsopt->tcp_keepcnt = (int) cnt;
    lsopt->so_keepalive = 1;

    return HLV_OK;
}


/* one parameter after the address: HLV_ERROR once it has been logged */
static hlv_int_t
hlv_http_core_listen_param(hlv_conf_t *cf, hlv_str_t *value,
    hlv_http_listen_opt_t *lsopt)
{
    hlv_str_t  pv;
    hlv_int_t  param;

    // Looks for a name=value parameter first; on a match pv is the part after the "=". The tests
    // that follow mix this result with direct comparisons for the plain words.
    param = hlv_conf_match_param(value, listen_params, &pv);

    if (hlv_strcmp(value->data, "default_server") == 0
        || hlv_strcmp(value->data, "default") == 0)
    {
        lsopt->default_server = 1;
        return HLV_OK;
    }

    // Parameters that affect the listening socket itself set both "set" and "bind", as here. The
    // ones that concern only the server or the protocol, namely default_server, ssl, http2 and
    // proxy_protocol, leave both flags alone. A new parameter has to be put in one of the two
    // groups.
    if (hlv_strcmp(value->data, "bind") == 0) {
        lsopt->set = 1;
        lsopt->bind = 1;
        return HLV_OK;
    }

    if (param == LISTEN_FASTOPEN) {
        lsopt->fastopen = (int) hlv_atoi(pv.data, pv.len);
        lsopt->set = 1;
        lsopt->bind = 1;

        // The value is checked after it has been stored. That does no harm, because an error here
        // ends the whole directive before the options are used.
        if (lsopt->fastopen == HLV_ERROR) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid fastopen \"%V\"", value);
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    if (param == LISTEN_BACKLOG) {
        lsopt->backlog = (int) hlv_atoi(pv.data, pv.len);
        lsopt->set = 1;
        lsopt->bind = 1;

        // Unlike the fastopen value above, a backlog of 0 is refused too.
        if (lsopt->backlog == HLV_ERROR || lsopt->backlog == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid backlog \"%V\"", value);
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    // The two buffer sizes share their parsing and limits; rcv selects the field and the wording
    // of the message.
    if (param == LISTEN_RCVBUF || param == LISTEN_SNDBUF) {
        bool     rcv = param == LISTEN_RCVBUF;
        ssize_t  bytes;

        bytes = hlv_parse_size(&pv);

        /* a socket takes an int: larger sizes are refused, not cut */
        if (bytes == HLV_ERROR || bytes > INT_MAX) {
            if (rcv) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid rcvbuf \"%V\"", value);
            } else {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid sndbuf \"%V\"", value);
            }

            return HLV_ERROR;
        }

        if (rcv) {
            lsopt->rcvbuf = (int) bytes;
        } else {
            lsopt->sndbuf = (int) bytes;
        }

        lsopt->set = 1;
        lsopt->bind = 1;

        return HLV_OK;
    }

    // Returns HLV_OK after logging: the parameter is ignored, and the configuration is still
    // accepted in spite of the high log level.
    if (param == LISTEN_ACCEPT_FILTER) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "accept filters \"%V\" are not supported "
                           "on this platform, ignored",
                           value);
        return HLV_OK;
    }

    if (hlv_strcmp(value->data, "deferred") == 0) {
        lsopt->deferred_accept = 1;
        lsopt->set = 1;
        lsopt->bind = 1;
        return HLV_OK;
    }

    /* a value not even begun as "on" or "off" is no ipv6only at all */
    if (param == LISTEN_IPV6ONLY && pv.len && pv.data[0] == 'o') {
        // Only values that begin with "o" get here. "ipv6only=once" is answered with the message
        // about flags, while "ipv6only=yes" runs on to the end of the method and is reported as an
        // invalid parameter.
        if (hlv_strcmp(pv.data, "on") == 0) {
            lsopt->ipv6only = 1;

        } else if (hlv_strcmp(pv.data, "off") == 0) {
            lsopt->ipv6only = 0;

        } else {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid ipv6only flags \"%s\"", pv.data);
            return HLV_ERROR;
        }

        lsopt->set = 1;
        lsopt->bind = 1;

        return HLV_OK;
    }

    if (hlv_strcmp(value->data, "reuseport") == 0) {
        lsopt->reuseport = 1;
        lsopt->set = 1;
        lsopt->bind = 1;
        return HLV_OK;
    }

    if (hlv_strcmp(value->data, "ssl") == 0) {
        lsopt->ssl = 1;
        return HLV_OK;
    }

    if (hlv_strcmp(value->data, "http2") == 0) {
        lsopt->http2 = 1;
        return HLV_OK;
    }

    if (param == LISTEN_SO_KEEPALIVE) {

        // so_keepalive has three states: 0 from the zeroed options means that nothing was given, 1
        // is on and 2 is an explicit off. A value that is neither word is read as idle, interval
        // and count, which also switches it on.
        if (hlv_strcmp(pv.data, "on") == 0) {
            lsopt->so_keepalive = 1;

        } else if (hlv_strcmp(pv.data, "off") == 0) {
            lsopt->so_keepalive = 2;

        } else if (hlv_http_core_listen_keepalive(&pv, lsopt) != HLV_OK) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid so_keepalive value: \"%s\"",
                               pv.data);
            return HLV_ERROR;
        }

        lsopt->set = 1;
        lsopt->bind = 1;

        return HLV_OK;
    }

    if (hlv_strcmp(value->data, "proxy_protocol") == 0) {
        lsopt->proxy_protocol = 1;
        return HLV_OK;
    }

    // Everything not recognised above ends here, so a branch for a new parameter has to return
    // before this point.
    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", value);
    return HLV_ERROR;
}


// Handles one listen directive: the first argument is the address, the rest are options. The
// options are parsed once and then applied to each address that the first argument stands for.
static char *
hlv_http_core_listen(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                   *cscf = static_cast<hlv_http_core_srv_conf_t *>(conf);
    hlv_str_t              *value;
    hlv_url_t               u;
    hlv_uint_t              n, i;
    hlv_http_listen_opt_t   lsopt;

    (void) cmd;

    // Tells hlv_http_core_server() that it need not add a default address to this server.
    cscf->listen = 1;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    hlv_memzero(&u, sizeof(hlv_url_t));

    // The port 80 given here applies when the argument names an address without a port.
    u.url = value[1];
    u.listen = 1;
    u.default_port = 80;

    if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
        // Not every failure comes with a text in u.err; without one, nothing is logged here and
        // only the error is returned.
        if (u.err) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"listen\" directive",
                               u.err, &u.url);
        }

        return HLV_CONF_ERROR;
    }

    hlv_memzero(&lsopt, sizeof(hlv_http_listen_opt_t));

    // The options that were not given must be recognisable later, and 0 would not do for the ones
    // set to -1. ipv6only starts as on and is cleared only by "ipv6only=off".
    lsopt.backlog = HLV_LISTEN_BACKLOG;
    lsopt.rcvbuf = -1;
    lsopt.sndbuf = -1;
    lsopt.fastopen = -1;
    lsopt.ipv6only = 1;

    for (n = 2; n < cf->args->nelts; n++) {
        if (hlv_http_core_listen_param(cf, &value[n], &lsopt) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    // A host name can yield several addresses. Only the address fields of lsopt change from one
    // turn to the next; the parsed options stay the same for all of them.
    for (i = 0; i < u.naddrs; i++) {
        lsopt.sockaddr = u.addrs[i].sockaddr;
        lsopt.socklen = u.addrs[i].socklen;
        lsopt.addr_text = u.addrs[i].name;
        lsopt.wildcard = hlv_inet_wildcard(lsopt.sockaddr);

        if (hlv_http_add_listen(cf, cscf, &lsopt) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


// Adds each argument to the server's list of names, as a plain name, a wildcard or, after a
// leading "~", a regex. Several server_name directives in one server add to the same list, and the
// very first entry becomes the primary name at merging.
static char *
hlv_http_core_server_name(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                    *cscf = static_cast<hlv_http_core_srv_conf_t *>(conf);
    u_char                   ch;
    hlv_str_t               *value;
    hlv_uint_t               i;
    hlv_http_server_name_t  *sn;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        ch = value[i].data[0];

        // A wildcard needs "*." and at least one more character, so "*.a" is the shortest, while
        // "*" and "*a" are refused. The dot form needs one character after the dot: ".a" passes,
        // "." does not.
        if ((ch == '*' && (value[i].len < 3 || value[i].data[1] != '.'))
            || (ch == '.' && value[i].len < 2))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "server name \"%V\" is invalid", &value[i]);
            return HLV_CONF_ERROR;
        }

        // A slash hints at a URL pasted in place of a name. It draws only a warning, and the name
        // is still added.
        if (hlv_strchr(value[i].data, '/')) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "server name \"%V\" has suspicious symbols",
                               &value[i]);
        }

        sn = hlv_array_push_type<hlv_http_server_name_t>(&cscf->server_names);
        if (sn == NULL) {
            return HLV_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = cscf;

        if (hlv_strcasecmp(value[i].data, (u_char *) "$hostname") == 0) {
            sn->name = cf->cycle->hostname;

        } else {
            sn->name = value[i];
        }

        // Plain names and wildcards are stored in lower case, so letter case plays no part in
        // comparing them. A regex must keep its case, since "\d" and "\D" mean different things.
        if (value[i].data[0] != '~') {
            hlv_strlow(sn->name.data, sn->name.data, sn->name.len);
            continue;
        }

        {
            u_char               *p;
            u_char                errstr[HLV_MAX_CONF_ERRSTR];
            hlv_regex_compile_t   rc;

            if (value[i].len == 1) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "empty regex in server name \"%V\"",
                                   &value[i]);
                return HLV_CONF_ERROR;
            }

            // Cuts off the "~" without copying; the byte stays in front of the pattern.
            // hlv_http_core_merge_srv_conf() depends on this when it steps back to show the name
            // as written.
            value[i].len--;
            value[i].data++;

            hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

            rc.pattern = value[i];
            rc.err.len = HLV_MAX_CONF_ERRSTR;
            rc.err.data = errstr;

            // One capital letter anywhere makes the whole pattern ignore case, including a capital
            // in an escape such as "\D". A pattern entirely in lower case is compiled as it is.
            for (p = value[i].data; p < value[i].data + value[i].len; p++) {
                if (*p >= 'A' && *p <= 'Z') {
                    rc.options = HLV_REGEX_CASELESS;
                    break;
                }
            }

            sn->regex = hlv_http_regex_compile(cf, &rc);
            if (sn->regex == NULL) {
                return HLV_CONF_ERROR;
            }

            sn->name = value[i];
            cscf->captures = (rc.captures > 0);
        }
    }

    return HLV_CONF_OK;
}


static bool
hlv_http_has_variable(hlv_str_t *value, const char *name)
{
    // Builds both spellings of a variable and searches the value for each. For "document_root"
    // these are "$document_root" with 14 characters and "${document_root}" with 16, well within
    // the buffers; a much longer name would need more room.
    char   plain[64], braced[64];
    int    lp = snprintf(plain, sizeof(plain), "$%s", name);
    int    lb = snprintf(braced, sizeof(braced), "${%s}", name);

    return hlv_strstrn(value->data, plain, lp - 1)
           || hlv_strstrn(value->data, braced, lb - 1);
}


// Handles both root and alias, which share one set of fields: clcf->root is the path, and
// clcf->alias tells how it is combined with the URI. The path is made absolute first and then, if
// it has variables, compiled into a script that is evaluated for each request.
static char *
hlv_http_core_root(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                       *clcf = static_cast<hlv_http_core_loc_conf_t *>(
                                           conf);
    hlv_str_t                  *value;
    hlv_int_t                   alias;
    hlv_uint_t                  n;
    hlv_http_script_compile_t   sc;

    // The two directives are told apart by the length of their names, 5 characters against 4. This
    // holds as long as no other directive uses this handler.
    alias = (cmd->name.len == sizeof("alias") - 1) ? 1 : 0;

    if (clcf->root.data) {

        // Compares the kind set earlier with the kind being set. The same directive twice gets the
        // short message; one of each gets a message that names both.
        if ((clcf->alias != 0) == alias) {
            return (char *) "is duplicate";
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%V\" directive is duplicate, "
                           "\"%s\" directive was specified earlier",
                           &cmd->name, clcf->alias ? "alias" : "root");

        return HLV_CONF_ERROR;
    }

    // An alias takes the place of the part of the URI that the location's name matched. A named
    // location is not matched against the URI, so there is no such part.
    if (clcf->named && alias) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the \"alias\" directive cannot be used "
                           "inside the named location");

        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The variable stands for the root being defined here, so using it in the path would make the
    // definition refer to itself. The same goes for $realpath_root below.
    if (hlv_http_has_variable(&value[1], "document_root")) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the $document_root variable cannot be used "
                           "in the \"%V\" directive",
                           &cmd->name);

        return HLV_CONF_ERROR;
    }

    if (hlv_http_has_variable(&value[1], "realpath_root")) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the $realpath_root variable cannot be used "
                           "in the \"%V\" directive",
                           &cmd->name);

        return HLV_CONF_ERROR;
    }

    // For an alias this is the number of URI bytes the path replaces: 5 for a location "/img/".
    // Zero marks an ordinary root, to which the whole URI is appended.
    clcf->alias = alias ? clcf->name.len : 0;
    clcf->root = value[1];

    /*
     * "root /" keeps its slash: stripped, it would be the empty name,
     * which the prefix would then turn into the prefix directory
     */
    if (!alias && clcf->root.len > 1
        && clcf->root.data[clcf->root.len - 1] == '/')
    {
        clcf->root.len--;
    }

    // A path that begins with a variable is left alone, since the variable may well supply an
    // absolute path. A path like "html/$host" does get the prefix in front.
    if (clcf->root.data[0] != '$') {
        if (hlv_conf_full_name(cf->cycle, &clcf->root, 0) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    n = hlv_http_script_variables_count(&clcf->root);

    sc.variables = n;

    // In a regex location the length of the name is that of the pattern and says nothing about the
    // URI, so the largest size_t serves as a mark instead. Setting n to 1 forces the path to be
    // compiled even without variables; sc.variables was filled in before and keeps the real count.
    if (alias && clcf->regex) {
        clcf->alias = HLV_MAX_SIZE_T_VALUE;
        n = 1;
    }

    // A path without variables stays a plain string and its script arrays are left alone.
    if (n) {
        sc.cf = cf;
        sc.source = &clcf->root;
        sc.lengths = &clcf->root_lengths;
        sc.values = &clcf->root_values;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (hlv_http_script_compile(&sc) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


static hlv_http_method_name_t  hlv_methods_names[] = {
    { (u_char *) "GET",       (uint32_t) ~HLV_HTTP_GET },
    { (u_char *) "HEAD",      (uint32_t) ~HLV_HTTP_HEAD },
    { (u_char *) "POST",      (uint32_t) ~HLV_HTTP_POST },
    { (u_char *) "PUT",       (uint32_t) ~HLV_HTTP_PUT },
    { (u_char *) "DELETE",    (uint32_t) ~HLV_HTTP_DELETE },
    { (u_char *) "MKCOL",     (uint32_t) ~HLV_HTTP_MKCOL },
    { (u_char *) "COPY",      (uint32_t) ~HLV_HTTP_COPY },
    { (u_char *) "MOVE",      (uint32_t) ~HLV_HTTP_MOVE },
    { (u_char *) "OPTIONS",   (uint32_t) ~HLV_HTTP_OPTIONS },
    { (u_char *) "PROPFIND",  (uint32_t) ~HLV_HTTP_PROPFIND },
    { (u_char *) "PROPPATCH", (uint32_t) ~HLV_HTTP_PROPPATCH },
    { (u_char *) "LOCK",      (uint32_t) ~HLV_HTTP_LOCK },
    { (u_char *) "UNLOCK",    (uint32_t) ~HLV_HTTP_UNLOCK },
    { (u_char *) "PATCH",     (uint32_t) ~HLV_HTTP_PATCH },
    { NULL, 0 }
};


// Opens a nested, unnamed location whose settings apply to all methods except those listed. The
// parent keeps the mask of the affected methods in limit_except and the settings to use for them
// in limit_except_loc_conf.
static char *
hlv_http_core_limit_except(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                      *pclcf = static_cast<hlv_http_core_loc_conf_t *>(
                                           conf);
    hlv_str_t                 *value;
    hlv_uint_t                 i;
    hlv_http_conf_ctx_t       *ctx;
    hlv_http_method_name_t    *name;
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;

    // The mask is nonzero as soon as the directive has been seen, so it also serves as the test
    // for a duplicate.
    if (pclcf->limit_except) {
        return (char *) "is duplicate";
    }

    // Starts with every method affected, and each name given then clears its own bit. After
    // "limit_except GET POST" the bits of GET, POST and, by the rule further down, HEAD are clear
    // and all others are set.
    pclcf->limit_except = 0xffffffff;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {
        for (name = hlv_methods_names; name->name; name++) {

            // Method names are accepted in any letter case. A word that matches no row ends the
            // directive with an error instead of being passed over.
            if (hlv_strcasecmp(value[i].data, name->name) == 0) {
                pclcf->limit_except &= name->method;
                goto next;
            }
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid method \"%V\"", &value[i]);
        return HLV_CONF_ERROR;

    next:
        continue;
    }

    // HEAD asks for what GET would return without its body, so exempting GET exempts HEAD too. It
    // does not work the other way round: naming only HEAD leaves GET affected.
    if (!(pclcf->limit_except & HLV_HTTP_GET)) {
        pclcf->limit_except &= (uint32_t) ~HLV_HTTP_HEAD;
    }

    ctx = hlv_http_create_conf_ctx(cf, hlv_http_current_ctx(cf), false);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               ctx, hlv_http_core_module);
    pclcf->limit_except_loc_conf = ctx->loc_conf;
    clcf->loc_conf = ctx->loc_conf;
    // The nested location takes the parent's name, and noname marks that it was not written in the
    // configuration as a location with a name of its own.
    clcf->name = pclcf->name;
    clcf->noname = 1;
    clcf->lmt_excpt = 1;

    if (hlv_http_add_location(cf, &pclcf->locations, clcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // The separate command type limits the block to directives whose table row allows
    // HLV_HTTP_LMT_CONF.
    return hlv_http_parse_block(cf, ctx, HLV_HTTP_LMT_CONF);
}


// Accepts only "off". The other documented forms are recognised just to give a clearer message
// than "invalid value".
static char *
hlv_http_core_set_aio(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto       *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);
    hlv_str_t  *value;

    (void) cmd;

    if (clcf->aio != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "off") == 0) {
        clcf->aio = HLV_HTTP_AIO_OFF;
        return HLV_CONF_OK;
    }

    if (hlv_strcmp(value[1].data, "on") == 0) {
        return (char *) "\"aio on\" is unsupported on this platform";
    }

    // Matches "threads" alone or followed by "=", as in "threads=pool". A longer word such as
    // "threadsafe" falls through to the general message.
    if (hlv_strncmp(value[1].data, "threads", 7) == 0
        && (value[1].len == 7 || value[1].data[7] == '='))
    {
        return (char *) "\"aio threads\" is unsupported on this platform";
    }

    return (char *) "invalid value";
}


static char *
hlv_http_core_directio(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto       *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);
    hlv_str_t  *value;

    (void) cmd;

    if (clcf->directio != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // "off" is stored as a constant of its own and not as the unset mark, so a location can switch
    // direct I/O off under a parent that uses it.
    if (hlv_strcmp(value[1].data, "off") == 0) {
        clcf->directio = HLV_OPEN_FILE_DIRECTIO_OFF;
        return HLV_CONF_OK;
    }

    clcf->directio = hlv_parse_offset(&value[1]);
    if (clcf->directio == (off_t) HLV_ERROR) {
        return (char *) "invalid value";
    }

    return HLV_CONF_OK;
}


// Adds one entry per status code to the level's list. In "error_page 404 500 =200 /x" the last
// argument is the URI, the one before it is an optional replacement status beginning with "=", and
// everything before that is a code; this example makes two entries that share URI and replacement.
static char *
hlv_http_core_error_page(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                              *clcf = static_cast<
                                                hlv_http_core_loc_conf_t *>(
                                                conf);
    u_char                            *p;
    hlv_int_t                          overwrite;
    hlv_str_t                         *value, uri, args;
    hlv_uint_t                         i, n;
    hlv_http_err_page_t               *err;
    hlv_http_complex_value_t           cv;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    if (clcf->error_pages == NULL) {
        clcf->error_pages = hlv_array_create(cf->pool, 4,
                                             sizeof(hlv_http_err_page_t));
        if (clcf->error_pages == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Index of the last argument but one, where a replacement status would stand. The directive
    // needs at least two arguments, so the index is 1 or more.
    i = cf->args->nelts - 2;

    if (value[i].data[0] == '=') {
        // With "=" in the first position there would be no status code left to attach the page to.
        if (i == 1) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }

        // Three cases are kept apart: -1 when there is no "=", 0 for a bare "=", and the number
        // itself for a form like "=200".
        if (value[i].len > 1) {
            overwrite = hlv_atoi(&value[i].data[1], value[i].len - 1);

            if (overwrite == HLV_ERROR) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid value \"%V\"", &value[i]);
                return HLV_CONF_ERROR;
            }

        } else {
            overwrite = 0;
        }

        // Counts the arguments at the end that are not status codes: the URI, and the replacement
        // if there is one. The loop below stops short of them.
        n = 2;

    } else {
        overwrite = -1;
        n = 1;
    }

    uri = value[cf->args->nelts - 1];

    ccv.cf = cf;
    ccv.value = &uri;
    ccv.complex_value = &cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    hlv_str_null(&args);

    // Splits a fixed local URI at its question mark: "/err?a=1" gives the value "/err" and the
    // arguments "a=1". A value with variables has lengths set and is left whole, since its text is
    // known only when a request is handled; so are named locations and full URLs, which do not
    // begin with a slash.
    if (cv.lengths == NULL && uri.len && uri.data[0] == '/') {
        p = (u_char *) hlv_strlchr(uri.data, uri.data + uri.len, '?');

        if (p) {
            cv.value.len = p - uri.data;
            cv.value.data = uri.data;
            p++;
            args.len = (uri.data + uri.len) - p;
            args.data = p;
        }
    }

    for (i = 1; i < cf->args->nelts - n; i++) {
        err = hlv_array_push_type<hlv_http_err_page_t>(clcf->error_pages);
        if (err == NULL) {
            return HLV_CONF_ERROR;
        }

        err->status = hlv_atoi(value[i].data, value[i].len);

        // Code 499 can't be given a page. It lies within the range tested below, so it has to be
        // refused separately.
        if (err->status == HLV_ERROR || err->status == 499) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }

        if (err->status < 300 || err->status > 599) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "value \"%V\" must be between 300 and 599",
                               &value[i]);
            return HLV_CONF_ERROR;
        }

        err->overwrite = overwrite;

        // Applies only when the directive has no "=". These four codes are internal refinements of
        // a bad request, so unless the configuration says otherwise the client is to see status
        // 400.
        if (overwrite == -1) {
            switch (err->status) {
                case 494:   /* request header too large */
                case 495:   /* client certificate error */
                case 496:   /* no client certificate */
                case 497:   /* plain HTTP on a TLS address */
                    err->overwrite = HLV_HTTP_BAD_REQUEST;
            }
        }

        // The compiled value is copied into each entry, so all codes of one directive use the same
        // scripts.
        err->value = cv;
        err->args = args;
    }

    return HLV_CONF_OK;
}


// Accepts either "off" or "max=" with an optional "inactive=". The arguments may come in either
// order, so the rules about their combination are checked after the loop.
static char *
hlv_http_core_open_file_cache(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    enum { CACHE_MAX, CACHE_INACTIVE };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("max"), CACHE_MAX },
        { hlv_string("inactive"), CACHE_INACTIVE },
        { hlv_null_string, 0 }
    };

    auto        *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);
    time_t       inactive;
    hlv_str_t   *value, s;
    hlv_int_t    max, param;
    hlv_uint_t   i;

    (void) cmd;

    // The unset mark, not null, is what shows that the directive has not been used, because null
    // is the stored form of "off".
    if (clcf->open_file_cache != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Zero can stand for "max= was not given", since the loop refuses any max that is not
    // positive. Entries count as inactive after 60 seconds unless the directive says otherwise.
    max = 0;
    inactive = 60;

    for (i = 1; i < cf->args->nelts; i++) {

        param = hlv_conf_match_param(&value[i], params, &s);

        if (param == CACHE_MAX) {

            max = hlv_atoi(s.data, s.len);
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (param == CACHE_INACTIVE) {

            inactive = hlv_parse_time(&s, 1);
            if (inactive == (time_t) HLV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (hlv_strcmp(value[i].data, "off") == 0) {

            clcf->open_file_cache = NULL;

            continue;
        }

    // Reached in two ways: by the jumps above for a bad number or time, and by falling through for
    // a word that is not known. The variable i still points to the argument to report.
    failed:

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid \"open_file_cache\" parameter \"%V\"",
                           &value[i]);
        return HLV_CONF_ERROR;
    }

    // Once "off" has been seen the other parameter no longer matters, and no cache is created.
    if (clcf->open_file_cache == NULL) {
        return HLV_CONF_OK;
    }

    if (max == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"open_file_cache\" must have "
                           "the \"max\" parameter");
        return HLV_CONF_ERROR;
    }

    clcf->open_file_cache = hlv_open_file_cache_init(cf->pool, max, inactive);
    if (clcf->open_file_cache) {
        return HLV_CONF_OK;
    }

    return HLV_CONF_ERROR;
}


// Passes the address of the location's own log pointer. While that pointer is null,
// hlv_http_core_merge_loc_conf() fills in the parent's log or the cycle's.
static char *
hlv_http_core_error_log(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);

    (void) cmd;

    return hlv_log_set_log(cf, &clcf->error_log);
}


// The first argument is how long an idle connection is kept, the optional second one is stored for
// the response header. "keepalive_timeout 75s 60s" stores 75000 in keepalive_timeout and 60 in
// keepalive_header.
static char *
hlv_http_core_keepalive(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto       *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);
    hlv_str_t  *value;
    hlv_int_t   ms, sec;

    (void) cmd;

    if (clcf->keepalive_timeout != HLV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The last argument selects the unit of the result: 0 gives milliseconds, 1 gives seconds as
    // for the header value below.
    ms = hlv_parse_time(&value[1], 0);
    if (ms == HLV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_timeout = (hlv_msec_t) ms;

    // Without a second argument keepalive_header keeps its unset mark, so its value still comes
    // from the parent at merging.
    if (cf->args->nelts == 2) {
        return HLV_CONF_OK;
    }

    sec = hlv_parse_time(&value[2], 1);
    if (sec == HLV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_header = (time_t) sec;

    return HLV_CONF_OK;
}


static char *
hlv_http_core_internal(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);

    (void) cf;
    (void) cmd;

    if (clcf->internal != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    // The directive has no "off" form and merging passes the flag on, so locations nested in an
    // internal one are internal as well.
    clcf->internal = 1;

    return HLV_CONF_OK;
}


static char *
hlv_http_core_resolver(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_core_loc_conf_t  *clcf = (hlv_http_core_loc_conf_t *) conf;
    hlv_str_t                 *value;

    (void) cmd;

    // This field starts as null rather than with an unset mark, which is also what the merge tests
    // before it falls back to the parent's resolver.
    if (clcf->resolver) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Skips the directive's name: the resolver gets the arguments after it, and their number is
    // one less than the count in cf->args.
    clcf->resolver = hlv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (clcf->resolver == NULL) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Collects the patterns for which compression is disabled. The word "msie6" is not compiled as a
// regex but sets a flag of its own.
static char *
hlv_http_gzip_disable(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                 *clcf = static_cast<hlv_http_core_loc_conf_t *>(conf);
    u_char                errstr[HLV_MAX_CONF_ERRSTR];
    hlv_str_t            *value;
    hlv_uint_t            i;
    hlv_regex_elt_t      *re;
    hlv_regex_compile_t   rc;

    (void) cmd;

    // Later directives at the same level add to this array. It is created even if "msie6" is the
    // only argument; the empty array then counts as set, so the parent's patterns are not
    // inherited.
    if (clcf->gzip_disable == HLV_CONF_UNSET_PTR) {
        clcf->gzip_disable = hlv_array_create(cf->pool, 2,
                                              sizeof(hlv_regex_elt_t));
        if (clcf->gzip_disable == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        if (hlv_strcmp(value[i].data, "msie6") == 0) {
            clcf->gzip_disable_msie6 = 1;
            continue;
        }

        re = hlv_array_push_type<hlv_regex_elt_t>(clcf->gzip_disable);
        if (re == NULL) {
            return HLV_CONF_ERROR;
        }

        hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

        rc.pattern = value[i];
        rc.pool = cf->pool;
        // The patterns ignore letter case, whether or not they contain capitals.
        rc.options = HLV_REGEX_CASELESS;
        rc.err.len = HLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        if (hlv_regex_compile(&rc) != HLV_OK) {
            // The plain hlv_regex_compile() reports through rc.err and leaves the logging to its
            // caller. The text is in a buffer on the stack, so it is logged before returning.
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%V", &rc.err);
            return HLV_CONF_ERROR;
        }

        re->regex = rc.regex;
        // Keeps the source text of the pattern next to its compiled form, so that it can be named
        // later.
        re->name = value[i].data;
    }

    return HLV_CONF_OK;
}


// Accepts one mode, "off", "on" or "if_not_owner", and optionally "from=" with a value that may
// contain variables. The loop only records what it sees; the tests after it sort out the wrong
// combinations, whatever the order of the arguments.
static char *
hlv_http_disable_symlinks(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                              *clcf = static_cast<
                                                hlv_http_core_loc_conf_t *>(
                                                conf);
    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("from"), 0 },
        { hlv_null_string, 0 }
    };

    hlv_str_t                         *value, from;
    hlv_uint_t                         i;
    hlv_http_compile_complex_value_t   ccv;

    if (clcf->disable_symlinks != HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        if (hlv_strcmp(value[i].data, "off") == 0) {
            clcf->disable_symlinks = HLV_DISABLE_SYMLINKS_OFF;
            continue;
        }

        if (hlv_strcmp(value[i].data, "if_not_owner") == 0) {
            clcf->disable_symlinks = HLV_DISABLE_SYMLINKS_NOTOWNER;
            continue;
        }

        if (hlv_strcmp(value[i].data, "on") == 0) {
            clcf->disable_symlinks = HLV_DISABLE_SYMLINKS_ON;
            continue;
        }

        // The only row in params has the id 0, so a result of 0 means that the argument was
        // "from=", with its value in from.
        if (hlv_conf_match_param(&value[i], params, &from) == 0) {
            ccv = {};

            ccv.cf = cf;
            ccv.value = &from;
            // The compiled value comes from the pool because the location keeps a pointer to it.
            ccv.complex_value = hlv_palloc_type<hlv_http_complex_value_t>(
                                    cf->pool);
            if (ccv.complex_value == NULL) {
                return HLV_CONF_ERROR;
            }

            if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
                return HLV_CONF_ERROR;
            }

            clcf->disable_symlinks_from = ccv.complex_value;

            continue;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return HLV_CONF_ERROR;
    }

    // Reached when "from=" was given without a mode.
    if (clcf->disable_symlinks == HLV_CONF_UNSET_UINT) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"off\", \"on\" "
                           "or \"if_not_owner\" parameter",
                           &cmd->name);
        return HLV_CONF_ERROR;
    }

    // A single argument at this point is a mode alone. Storing null instead of leaving the unset
    // mark keeps a "from=" of the parent from being combined with the mode set here.
    if (cf->args->nelts == 2) {
        clcf->disable_symlinks_from = NULL;
        return HLV_CONF_OK;
    }

    // Two arguments and still no "from=" means that both were modes, as in "on off"; the loop had
    // let the second overwrite the first.
    if (clcf->disable_symlinks_from == HLV_CONF_UNSET_PTR) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "duplicate parameters \"%V %V\"",
                           &value[1], &value[2]);
        return HLV_CONF_ERROR;
    }

    // With the check switched off there is no path for "from=" to apply to, so the pair is refused
    // as a mistake.
    if (clcf->disable_symlinks == HLV_DISABLE_SYMLINKS_OFF) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"from=\" cannot be used with \"off\" parameter");
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Accepts the directive with a warning, so that a configuration shared with other systems still
// loads. The parsed value is reset to 0, which is also the default, and so has no effect.
static char *
hlv_http_core_lowat_check(hlv_conf_t *cf, void *post, void *data)
{
    auto  *np = static_cast<size_t *>(data);

    (void) post;

    hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                       "\"send_lowat\" is not supported, ignored");

    *np = 0;

    return HLV_CONF_OK;
}


/* aligned buffers come from posix_memalign(), which takes nothing else */
static char *
hlv_http_core_alignment_check(hlv_conf_t *cf, void *post, void *data)
{
    auto  *ap = static_cast<off_t *>(data);

    (void) post;

    // A power of two has a single bit set, which value & (value - 1) clears: 512 & 511 is 0, but
    // 768 & 767 is 512 and is refused. The first test is needed as well, because 0 would pass the
    // bit test.
    if (*ap < (off_t) sizeof(void *) || (*ap & (*ap - 1))) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"directio_alignment\" must be a power of two "
                           "no less than %uz", sizeof(void *));
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Checks connection_pool_size and request_pool_size right after they are parsed. Both conditions
// have to hold: with an alignment of 16, for example, a size of 1000 leaves a remainder of 8 and
// is refused however large the minimum is.
static char *
hlv_http_core_pool_size(hlv_conf_t *cf, void *post, void *data)
{
    auto  *sp = static_cast<size_t *>(data);

    (void) post;

    if (*sp < HLV_MIN_POOL_SIZE) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) HLV_MIN_POOL_SIZE);
        return HLV_CONF_ERROR;
    }

    if (*sp % HLV_POOL_ALIGNMENT) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %uz",
                           (size_t) HLV_POOL_ALIGNMENT);
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}
