/*
 * Hands out identifier cookies and offers them as variables. A header filter reads the client's
 * cookie into a per-request context, decides whether a new or re-marked one is due, and adds the
 * Set-Cookie header. The variables uid_got and uid_set go through the same context and the same
 * functions, so whichever runs first does the work and the others see its result. In both
 * identifiers a last word of zero means "none", and the sequence counters are built never to yield
 * it. Configuration handlers store the cookie attributes ready to be appended as they are.
 */
#include <hlv_http.h>

/*
 * Gives each client without a valid identifier cookie one: four 32-bit
 * words (service or local address, time, worker start value, sequence),
 * base64-encoded. The layout is documented and predictable: it tells
 * clients apart, it authenticates nobody.
 */

#define HLV_HTTP_USERID_OFF   0
// The order counts: values below V1 read a cookie but send none, and the code tests for this with
// a less-than comparison.
#define HLV_HTTP_USERID_LOG   1
#define HLV_HTTP_USERID_V1    2
#define HLV_HTTP_USERID_ON    3

/* set, and "off": no attribute */
#define HLV_HTTP_USERID_COOKIE_DEFAULT          0x0003
// Flags of zero mean "not set" until the merge, so "off" needs a bit of its own to override an
// outer level. No attribute text is tied to this bit.
#define HLV_HTTP_USERID_COOKIE_OFF              0x0002
#define HLV_HTTP_USERID_COOKIE_SECURE           0x0004
#define HLV_HTTP_USERID_COOKIE_HTTPONLY         0x0008
// Shared by the three samesite values, which makes any two of them overlap in the mask. The text
// sent depends on the separate bit of each value.
#define HLV_HTTP_USERID_COOKIE_SAMESITE         0x0010
#define HLV_HTTP_USERID_COOKIE_SAMESITE_STRICT  0x0020
#define HLV_HTTP_USERID_COOKIE_SAMESITE_LAX     0x0040
#define HLV_HTTP_USERID_COOKIE_SAMESITE_NONE    0x0080

/* 31 Dec 2037 23:55:55 GMT */
#define HLV_HTTP_USERID_MAX_EXPIRES  2145916555

/* the base64 characters that carry the 16 bytes */
#define HLV_HTTP_USERID_LEN  22


// The initial values are the "not set" marks that the merge and the duplicate checks look for.
// Domain and path are stored with their "; domain=" and "; path=" in front.
typedef struct {
    hlv_uint_t   enable = HLV_CONF_UNSET_UINT;
    hlv_uint_t   flags = 0;

    // May still be unset after the merge. Mode "on" then uses the local address, and mode "v1"
    // uses zero.
    hlv_int_t    service = HLV_CONF_UNSET;

    hlv_str_t    name = {};
    hlv_str_t    domain = {};
    hlv_str_t    path = {};
    hlv_str_t    p3p = {};

    // Zero sends no expiry and HLV_HTTP_USERID_MAX_EXPIRES sends the fixed date. Any other value
    // is a number of seconds added to the current time.
    time_t       expires = HLV_CONF_UNSET;

    // A zero byte means no mark. The byte 0xFF can stand for "not set" because the directive takes
    // only letters, digits and "=".
    u_char       mark = (u_char) '\xFF';
} hlv_http_userid_conf_t;


// Starts zeroed. Word 3 tells whether an identifier is there: in uid_got the client sent one, in
// uid_set there is one to send.
typedef struct {
    uint32_t     uid_set[4];
    uint32_t     uid_got[4];
    // The client's value as received. It may be longer than the 22 characters decoded, and the
    // mark is looked for behind them.
    hlv_str_t    cookie;
    // Set when a valid cookie is to be replaced. It makes hlv_http_userid_set_uid encode the new
    // words where it would otherwise reuse the client's text.
    hlv_uint_t   reset;
} hlv_http_userid_ctx_t;


static hlv_int_t hlv_http_userid_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_userid_init(hlv_conf_t *cf);
static void *hlv_http_userid_create_conf(hlv_conf_t *cf);
static char *hlv_http_userid_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static char *hlv_http_userid_domain(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_userid_path(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_userid_p3p(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_userid_expires(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_userid_mark(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_userid_init_worker(hlv_cycle_t *cycle);


static hlv_conf_enum_t  hlv_http_userid_state[] = {
    { hlv_string("off"), HLV_HTTP_USERID_OFF },
    { hlv_string("log"), HLV_HTTP_USERID_LOG },
    { hlv_string("v1"), HLV_HTTP_USERID_V1 },
    { hlv_string("on"), HLV_HTTP_USERID_ON },
    { hlv_null_string, 0 }
};


static hlv_conf_bitmask_t  hlv_http_userid_flags[] = {
    { hlv_string("off"), HLV_HTTP_USERID_COOKIE_OFF },
    { hlv_string("secure"), HLV_HTTP_USERID_COOKIE_SECURE },
    { hlv_string("httponly"), HLV_HTTP_USERID_COOKIE_HTTPONLY },
    { hlv_string("samesite=strict"),
      HLV_HTTP_USERID_COOKIE_SAMESITE|HLV_HTTP_USERID_COOKIE_SAMESITE_STRICT },
    { hlv_string("samesite=lax"),
      HLV_HTTP_USERID_COOKIE_SAMESITE|HLV_HTTP_USERID_COOKIE_SAMESITE_LAX },
    { hlv_string("samesite=none"),
      HLV_HTTP_USERID_COOKIE_SAMESITE|HLV_HTTP_USERID_COOKIE_SAMESITE_NONE },
    { hlv_null_string, 0 }
};


static hlv_conf_post_t  hlv_http_userid_domain_p = {
    .post_handler = hlv_http_userid_domain
};

static hlv_conf_post_t  hlv_http_userid_path_p = {
    .post_handler = hlv_http_userid_path
};

static hlv_conf_post_t  hlv_http_userid_p3p_p = {
    .post_handler = hlv_http_userid_p3p
};


#define HLV_HTTP_USERID_LEVELS                                                \
    (HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF)

static hlv_command_t  hlv_http_userid_commands[] = {

    { .name = hlv_string("userid"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, enable),
      .post = hlv_http_userid_state },

    { .name = hlv_string("userid_service"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, service) },

    { .name = hlv_string("userid_name"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, name) },

    { .name = hlv_string("userid_domain"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, domain),
      .post = &hlv_http_userid_domain_p },

    { .name = hlv_string("userid_path"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, path),
      .post = &hlv_http_userid_path_p },

    { .name = hlv_string("userid_expires"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_http_userid_expires,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("userid_flags"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE123,
      .set = hlv_conf_set_bitmask_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, flags),
      .post = hlv_http_userid_flags },

    { .name = hlv_string("userid_p3p"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_userid_conf_t, p3p),
      .post = &hlv_http_userid_p3p_p },

    { .name = hlv_string("userid_mark"),
      .type = HLV_HTTP_USERID_LEVELS|HLV_CONF_TAKE1,
      .set = hlv_http_userid_mark,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_userid_filter_module_ctx = {
    .preconfiguration = hlv_http_userid_add_variables,
    .postconfiguration = hlv_http_userid_init,
    .create_loc_conf = hlv_http_userid_create_conf,
    .merge_loc_conf = hlv_http_userid_merge_conf,
};


hlv_module_t  hlv_http_userid_filter_module = {
    .ctx = &hlv_http_userid_filter_module_ctx,
    .commands = hlv_http_userid_commands,
    .type = HLV_HTTP_MODULE,
    .init_process = hlv_http_userid_init_worker,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;

static hlv_int_t  hlv_http_userid_reset_index;

/* per worker: never shared, so no lock */
static uint32_t   start_value;
// Both counters move in steps of 0x100, so their low byte stays 1 here and 2 in the next one, even
// when they wrap. Word 3 of a new identifier is therefore never zero, which the rest of the code
// reads as "none".
static uint32_t   sequencer_v1 = 1;
static uint32_t   sequencer_v2 = 0x03030302;

// Serves twice: whole as the fixed date, and by its first ten characters as the prefix of a
// computed one.
static u_char     expires_max[] = "; expires=Thu, 31-Dec-37 23:55:55 GMT";


/* the client's identifier, read once per main request */
static hlv_http_userid_ctx_t *
hlv_http_userid_get_uid(hlv_http_request_t *r, hlv_http_userid_conf_t *conf)
{
    hlv_str_t               src, dst, shown;
    hlv_table_elt_t        *cookie;
    hlv_http_userid_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_userid_ctx_t>(
              r, hlv_http_userid_filter_module);
    if (ctx) {
        return ctx;
    }

    ctx = hlv_pcalloc_type<hlv_http_userid_ctx_t>(r->pool);
    if (ctx == NULL) {
        return NULL;
    }

    // Stored before the cookie is parsed. A missing or malformed cookie thus leaves a context with
    // zero words, and later calls neither parse nor log it again.
    hlv_http_set_ctx(r, ctx, hlv_http_userid_filter_module);

    cookie = hlv_http_parse_multi_header_lines(r, r->headers_in.cookie,
                                               &conf->name, &ctx->cookie);
    if (cookie == NULL) {
        return ctx;
    }

    /* the client's own text, cut: not the rest of its Cookie header */
    shown.len = hlv_min(ctx->cookie.len, (size_t) HLV_HTTP_USERID_LEN + 2);
    shown.data = ctx->cookie.data;

    if (ctx->cookie.len < HLV_HTTP_USERID_LEN) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "client sent too short userid cookie \"%V\"", &shown);
        return ctx;
    }

    src = ctx->cookie;
    // The cut drops padding, mark and anything after them. It also bounds the output: 22
    // characters carry 132 bits, which makes 16 whole bytes, just the size of uid_got.
    src.len = HLV_HTTP_USERID_LEN;

    dst.data = reinterpret_cast<u_char *>(ctx->uid_got);

    if (hlv_decode_base64(&dst, &src) == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "client sent invalid userid cookie \"%V\"", &shown);
        return ctx;
    }

    return ctx;
}


/* word 0 of mode on without a service: the local address's last 4 bytes */
static hlv_int_t
hlv_http_userid_local_word(hlv_http_request_t *r, uint32_t *word)
{
    u_char               *p;
    hlv_connection_t     *c;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    c = r->connection;

    if (hlv_connection_local_sockaddr(c, NULL, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    switch (c->local_sockaddr->sa_family) {

    case AF_INET6:
        sin6 = reinterpret_cast<struct sockaddr_in6 *>(c->local_sockaddr);
        p = reinterpret_cast<u_char *>(word);
        // Bytes 12 to 15 of the IPv6 address, copied in the order they stand in it.
        hlv_memcpy(p, &sin6->sin6_addr.s6_addr[12], 4);
        break;

    // A unix socket has no numeric address to offer.
    case AF_UNIX:
        *word = 0;
        break;

    default:
        // The IPv4 address is already in network byte order, so unlike the other words it needs no
        // htonl.
        sin = reinterpret_cast<struct sockaddr_in *>(c->local_sockaddr);
        *word = sin->sin_addr.s_addr;
        break;
    }

    return HLV_OK;
}


// Decides what uid_set is to hold. HLV_OK with uid_set[3] still zero means that the client's
// cookie is good and nothing is to be sent.
static hlv_int_t
hlv_http_userid_create_uid(hlv_http_request_t *r, hlv_http_userid_ctx_t *ctx,
    hlv_http_userid_conf_t *conf)
{
    hlv_http_variable_value_t  *vv;

    // Both the uid_set variable and the header filter come through here. The second call must keep
    // the first one's identifier, or the logged value and the cookie sent would differ.
    if (ctx->uid_set[3] != 0) {
        return HLV_OK;
    }

    // A client cookie whose last word decodes to zero counts as none and is replaced without
    // asking uid_reset.
    if (ctx->uid_got[3] != 0) {

        vv = hlv_http_get_indexed_variable(r, hlv_http_userid_reset_index);

        if (vv == NULL || vv->not_found) {
            return HLV_ERROR;
        }

        // An empty value or "0" means no reset. Any other value discards the client's identifier,
        // and "log" also records the old one.
        if (vv->len == 0 || (vv->len == 1 && vv->data[0] == '0')) {

            // The 16 bytes encode to 22 characters and two of padding, and the mark takes the
            // place of the first padding character, at index 22. If it is there already, or no
            // mark is configured, the cookie is left alone. A mark of "=" is matched by ordinary
            // padding.
            if (conf->mark == '\0'
                || (ctx->cookie.len > 23
                    && ctx->cookie.data[22] == conf->mark
                    && ctx->cookie.data[23] == '='))
            {
                return HLV_OK;
            }

            /* the same identifier again, now with the mark */
            hlv_memcpy(ctx->uid_set, ctx->uid_got, sizeof(ctx->uid_set));

            return HLV_OK;
        }

        ctx->reset = 1;

        if (vv->len == 3 && hlv_strncmp(vv->data, "log", 3) == 0) {
            hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                          "userid cookie \"%V=%08XD%08XD%08XD%08XD\" was reset",
                          &conf->name, ctx->uid_got[0], ctx->uid_got[1],
                          ctx->uid_got[2], ctx->uid_got[3]);
        }
    }

    // Reached when the client has no identifier or its old one was reset. This mode stores the
    // words in the host's byte order, while mode "on" below uses network order, so that its bytes
    // do not depend on the machine.
    if (conf->enable == HLV_HTTP_USERID_V1) {
        ctx->uid_set[0] = (conf->service == HLV_CONF_UNSET)
                          ? 0 : (uint32_t) conf->service;
        ctx->uid_set[1] = (uint32_t) hlv_time();
        ctx->uid_set[2] = start_value;
        ctx->uid_set[3] = sequencer_v1;
        sequencer_v1 += 0x100;

        return HLV_OK;
    }

    if (conf->service == HLV_CONF_UNSET) {
        if (hlv_http_userid_local_word(r, &ctx->uid_set[0]) != HLV_OK) {
            return HLV_ERROR;
        }

    } else {
        ctx->uid_set[0] = htonl((uint32_t) conf->service);
    }

    ctx->uid_set[1] = htonl((uint32_t) hlv_time());
    ctx->uid_set[2] = htonl(start_value);
    ctx->uid_set[3] = htonl(sequencer_v2);
    sequencer_v2 += 0x100;

    // After 0xFFFFFF02 the addition wraps to 0x00000002, which is below the start value, and the
    // counter begins again at 0x03030302.
    if (sequencer_v2 < 0x03030302) {
        sequencer_v2 = 0x03030302;
    }

    return HLV_OK;
}


// Read twice by hlv_http_userid_set_uid, once to add up the length and once to write. Both loops
// test the same bits, so an entry added here is counted as well as written.
static const struct {
    hlv_uint_t   bit;
    hlv_str_t    text;
} hlv_http_userid_attributes[] = {
    { HLV_HTTP_USERID_COOKIE_SECURE, hlv_string("; secure") },
    { HLV_HTTP_USERID_COOKIE_HTTPONLY, hlv_string("; httponly") },
    { HLV_HTTP_USERID_COOKIE_SAMESITE_STRICT,
      hlv_string("; samesite=strict") },
    { HLV_HTTP_USERID_COOKIE_SAMESITE_LAX, hlv_string("; samesite=lax") },
    { HLV_HTTP_USERID_COOKIE_SAMESITE_NONE, hlv_string("; samesite=none") },
};

#define HLV_HTTP_USERID_NATTRIBUTES                                           \
    (sizeof(hlv_http_userid_attributes) / sizeof(hlv_http_userid_attributes[0]))


// Key and value are stored by pointer and not copied, so both must live as long as the response
// headers. The callers pass literals, request pool memory and configuration strings.
static hlv_int_t
hlv_http_userid_add_header(hlv_http_request_t *r, const char *key,
    u_char *value, size_t len)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    h->key.len = hlv_strlen(key);
    h->key.data = (u_char *) key;
    h->value.len = len;
    h->value.data = value;

    return HLV_OK;
}


// Builds the cookie in one buffer measured beforehand. Each part written below must be covered by
// the sum here. For the name "uid", the path "; path=/" and nothing else it is 3 + 1 + 24 + 8 = 36
// bytes.
static hlv_int_t
hlv_http_userid_set_uid(hlv_http_request_t *r, hlv_http_userid_ctx_t *ctx,
    hlv_http_userid_conf_t *conf)
{
    u_char      *cookie, *p;
    size_t       len;
    hlv_str_t    src, dst;
    hlv_uint_t   i;

    len = conf->name.len + 1 + hlv_base64_encoded_length(16) + conf->path.len
          + conf->domain.len;

    if (conf->expires) {
        // Sized for the fixed date in both cases, with two bytes to spare for a computed date that
        // comes out longer.
        len += sizeof(expires_max) - 1 + 2;
    }

    for (i = 0; i < HLV_HTTP_USERID_NATTRIBUTES; i++) {
        if (conf->flags & hlv_http_userid_attributes[i].bit) {
            len += hlv_http_userid_attributes[i].text.len;
        }
    }

    cookie = hlv_pnalloc_type<u_char>(r->pool, len);
    if (cookie == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(cookie, conf->name.data, conf->name.len);
    *p++ = '=';

    // A new identifier is encoded from its words. Otherwise the client's own one is sent back,
    // only with the mark added.
    if (ctx->uid_got[3] == 0 || ctx->reset) {
        src.len = 16;
        src.data = reinterpret_cast<u_char *>(ctx->uid_set);
        dst.data = p;

        hlv_encode_base64(&dst, &src);

        p += dst.len;

        // After encoding, p stands behind the two padding characters, so p - 2 is the first of
        // them. This is index 22 of the value, where hlv_http_userid_create_uid looks for the
        // mark.
        if (conf->mark) {
            *(p - 2) = conf->mark;
        }

    } else {
        // This branch is reached only with a mark configured, since without one a valid cookie is
        // never sent again. The 22 characters, the mark and "=" make up the same 24 characters as
        // a fresh value.
        p = hlv_cpymem(p, ctx->cookie.data, HLV_HTTP_USERID_LEN);
        *p++ = conf->mark;
        *p++ = '=';
    }

    if (conf->expires == HLV_HTTP_USERID_MAX_EXPIRES) {
        p = hlv_cpymem(p, expires_max, sizeof(expires_max) - 1);

    } else if (conf->expires) {
        p = hlv_cpymem(p, expires_max, sizeof("; expires=") - 1);
        p = hlv_http_cookie_time(p, hlv_time() + conf->expires);
    }

    // Both already contain their attribute name, or are empty and add nothing.
    p = hlv_cpymem(p, conf->domain.data, conf->domain.len);
    p = hlv_cpymem(p, conf->path.data, conf->path.len);

    for (i = 0; i < HLV_HTTP_USERID_NATTRIBUTES; i++) {
        if (conf->flags & hlv_http_userid_attributes[i].bit) {
            p = hlv_cpymem(p, hlv_http_userid_attributes[i].text.data,
                         hlv_http_userid_attributes[i].text.len);
        }
    }

    // The length comes from the write position, as the buffer may be larger than the text.
    if (hlv_http_userid_add_header(r, "Set-Cookie", cookie, p - cookie)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (conf->p3p.len == 0) {
        return HLV_OK;
    }

    return hlv_http_userid_add_header(r, "P3P", conf->p3p.data,
                                      conf->p3p.len);
}


// Runs when the response headers are about to go out. A subrequest passes straight through,
// because the cookie belongs to the main request's headers.
static hlv_int_t
hlv_http_userid_filter(hlv_http_request_t *r)
{
    hlv_http_userid_ctx_t   *ctx;
    hlv_http_userid_conf_t  *conf;

    if (r != r->main) {
        return hlv_http_next_header_filter(r);
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_userid_conf_t>(
               r, hlv_http_userid_filter_module);

    if (conf->enable < HLV_HTTP_USERID_V1) {
        return hlv_http_next_header_filter(r);
    }

    ctx = hlv_http_userid_get_uid(r, conf);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (hlv_http_userid_create_uid(r, ctx, conf) != HLV_OK) {
        return HLV_ERROR;
    }

    // The client's cookie is kept as it is, so no header is added.
    if (ctx->uid_set[3] == 0) {
        return hlv_http_next_header_filter(r);
    }

    if (hlv_http_userid_set_uid(r, ctx, conf) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_next_header_filter(r);
}


/* "name=" and the four words, each as the number its bytes make here */
static hlv_int_t
hlv_http_userid_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    hlv_str_t *name, uint32_t *uid)
{
    // The sample text stands for "=" and 32 hex digits. Four words of eight digits each always
    // fill it exactly, so "uid" gives 3 + 33 = 36 bytes. On a little-endian host the stored bytes
    // 03 03 03 02 are printed as 02030303.
    v->len = name->len + sizeof("=00001111222233334444555566667777") - 1;
    v->data = hlv_pnalloc_type<u_char>(r->pool, v->len);
    if (v->data == NULL) {
        return HLV_ERROR;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    hlv_sprintf(v->data, "%V=%08XD%08XD%08XD%08XD",
                name, uid[0], uid[1], uid[2], uid[3]);

    return HLV_OK;
}


// Works in mode "log" too, where reading the client's identifier is all that happens. Using
// r->main lets subrequests see the same value.
static hlv_int_t
hlv_http_userid_got_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_http_userid_ctx_t   *ctx;
    hlv_http_userid_conf_t  *conf;

    (void) data;

    conf = hlv_http_get_module_loc_conf<hlv_http_userid_conf_t>(
               r->main, hlv_http_userid_filter_module);

    if (conf->enable == HLV_HTTP_USERID_OFF) {
        v->not_found = 1;
        return HLV_OK;
    }

    ctx = hlv_http_userid_get_uid(r->main, conf);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (ctx->uid_got[3] != 0) {
        return hlv_http_userid_variable(r->main, v, &conf->name, ctx->uid_got);
    }

    v->not_found = 1;

    return HLV_OK;
}


// Reading this variable can itself create the identifier, before the header filter runs. The
// filter then finds it in the context and sends that same one.
static hlv_int_t
hlv_http_userid_set_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_http_userid_ctx_t   *ctx;
    hlv_http_userid_conf_t  *conf;

    (void) data;

    conf = hlv_http_get_module_loc_conf<hlv_http_userid_conf_t>(
               r->main, hlv_http_userid_filter_module);

    if (conf->enable < HLV_HTTP_USERID_V1) {
        v->not_found = 1;
        return HLV_OK;
    }

    ctx = hlv_http_userid_get_uid(r->main, conf);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (hlv_http_userid_create_uid(r->main, ctx, conf) != HLV_OK) {
        return HLV_ERROR;
    }

    if (ctx->uid_set[3] == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    return hlv_http_userid_variable(r->main, v, &conf->name, ctx->uid_set);
}


// Gives the value that holds as long as the configuration has not set the variable itself.
static hlv_int_t
hlv_http_userid_reset_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    *v = hlv_http_variable_null_value;

    return HLV_OK;
}


static hlv_http_variable_t  hlv_http_userid_vars[] = {

    { hlv_string("uid_got"), NULL, hlv_http_userid_got_variable, 0, 0, 0 },

    { hlv_string("uid_set"), NULL, hlv_http_userid_set_variable, 0, 0, 0 },

    { hlv_string("uid_reset"), NULL, hlv_http_userid_reset_variable, 0,
      HLV_HTTP_VAR_CHANGEABLE, 0 },

      hlv_http_null_variable
};


// The index is fetched once at configuration time, so that hlv_http_userid_create_uid can look up
// uid_reset by number for each request. The variable has to be added before its index is asked
// for.
static hlv_int_t
hlv_http_userid_add_variables(hlv_conf_t *cf)
{
    hlv_str_t  reset = hlv_string("uid_reset");

    if (hlv_http_add_variables(cf, hlv_http_userid_vars) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_http_userid_reset_index = hlv_http_get_variable_index(cf, &reset);
    if (hlv_http_userid_reset_index == HLV_ERROR) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Applies the member initialisers of the structure, among them marks that are not zero, so plain
// zeroed memory would not do.
static void *
hlv_http_userid_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_userid_conf_t>(cf->pool);
}


static char *
hlv_http_userid_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_userid_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_userid_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_uint_value(conf->enable, prev->enable,
                              HLV_HTTP_USERID_OFF);

    hlv_conf_merge_bitmask_value(conf->flags, prev->flags,
                                 HLV_HTTP_USERID_COOKIE_DEFAULT);

    hlv_conf_merge_str_value(conf->name, prev->name, "uid");
    hlv_conf_merge_str_value(conf->domain, prev->domain, "");
    // The default carries its "; path=" already, because defaults do not go through the
    // directive's post handler.
    hlv_conf_merge_str_value(conf->path, prev->path, "; path=/");
    hlv_conf_merge_str_value(conf->p3p, prev->p3p, "");

    // Unset is the default on purpose: it is how hlv_http_userid_create_uid learns that no service
    // number was given.
    hlv_conf_merge_value(conf->service, prev->service, HLV_CONF_UNSET);
    hlv_conf_merge_sec_value(conf->expires, prev->expires, 0);

    // Merged by hand, since this field has its own "not set" byte. Afterwards 0xFF is gone, and
    // zero means no mark.
    if (conf->mark == (u_char) '\xFF') {
        conf->mark = (prev->mark == (u_char) '\xFF') ? '\0' : prev->mark;
    }

    return HLV_CONF_OK;
}


// Puts this filter at the head of the chain. The old head must be saved first, or the filter would
// end up calling itself.
static hlv_int_t
hlv_http_userid_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_userid_filter;

    return HLV_OK;
}


/* a stored string setting as the attribute it stands for */
static char *
hlv_http_userid_attribute(hlv_conf_t *cf, hlv_str_t *s, const char *prefix,
    bool none)
{
    u_char  *p, *new_data;
    size_t   len;

    // The caller decides whether "none" is a keyword. It is for domain and p3p, while for the path
    // it is taken literally and gives "; path=none".
    if (none && s->len == 4 && hlv_strcmp(s->data, "none") == 0) {
        s->len = 0;
        s->data = (u_char *) "";
        return HLV_CONF_OK;
    }

    // Without a prefix, as for p3p, the string stays as it was configured.
    if (prefix == NULL) {
        return HLV_CONF_OK;
    }

    len = hlv_strlen(prefix);

    // No room for a closing zero, as the result is used by its length only. "/app" with "; path="
    // becomes 7 + 4 = 11 bytes.
    new_data = hlv_pnalloc_type<u_char>(cf->pool, len + s->len);
    if (new_data == NULL) {
        return HLV_CONF_ERROR;
    }

    p = hlv_cpymem(new_data, prefix, len);
    hlv_memcpy(p, s->data, s->len);

    s->len += len;
    s->data = new_data;

    return HLV_CONF_OK;
}


static char *
hlv_http_userid_domain(hlv_conf_t *cf, void *post, void *data)
{
    (void) post;

    return hlv_http_userid_attribute(cf, static_cast<hlv_str_t *>(data),
                                     "; domain=", true);
}


static char *
hlv_http_userid_path(hlv_conf_t *cf, void *post, void *data)
{
    (void) post;

    return hlv_http_userid_attribute(cf, static_cast<hlv_str_t *>(data),
                                     "; path=", false);
}


static char *
hlv_http_userid_p3p(hlv_conf_t *cf, void *post, void *data)
{
    (void) post;

    return hlv_http_userid_attribute(cf, static_cast<hlv_str_t *>(data),
                                     NULL, true);
}


static char *
hlv_http_userid_expires(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *ucf = static_cast<hlv_http_userid_conf_t *>(conf);

    hlv_str_t  *value;

    (void) cmd;

    // A plain check against the unset mark is enough, because "off" stores 0 and so also counts as
    // given.
    if (ucf->expires != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "max") == 0) {
        ucf->expires = HLV_HTTP_USERID_MAX_EXPIRES;
        return HLV_CONF_OK;
    }

    if (hlv_strcmp(value[1].data, "off") == 0) {
        ucf->expires = 0;
        return HLV_CONF_OK;
    }

    // An argument that parses to 0 has the same effect as "off".
    ucf->expires = hlv_parse_time(&value[1], 1);
    if (ucf->expires == (time_t) HLV_ERROR) {
        return (char *) "invalid value";
    }

    return HLV_CONF_OK;
}


// Stores the single mark character. The limited set of characters keeps the marked cookie readable
// as base64 text and leaves 0 and 0xFF free for "off" and "not set".
static char *
hlv_http_userid_mark(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *ucf = static_cast<hlv_http_userid_conf_t *>(conf);

    hlv_str_t  *value;

    (void) cmd;

    if (ucf->mark != (u_char) '\xFF') {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "off") == 0) {
        ucf->mark = '\0';
        return HLV_CONF_OK;
    }

    if (value[1].len != 1
        || !((value[1].data[0] >= '0' && value[1].data[0] <= '9')
              || (value[1].data[0] >= 'A' && value[1].data[0] <= 'Z')
              || (value[1].data[0] >= 'a' && value[1].data[0] <= 'z')
              || value[1].data[0] == '='))
    {
        return (char *) "value must be \"off\" or a single letter, digit "
                        "or \"=\"";
    }

    ucf->mark = value[1].data[0];

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_userid_init_worker(hlv_cycle_t *cycle)
{
    struct timeval  tp;

    (void) cycle;

    // The microseconds are below 1000000, so a twentieth is at most 49999 and fits the upper 16
    // bits. For 500000 microseconds and process id 1234 the value is 25000 shifted by 16, or-ed
    // with 1234, which is 0x61A804D2.
    hlv_gettimeofday(&tp);

    /* set one time: so that each worker's identifiers differ from another's */
    start_value = (((uint32_t) tp.tv_usec / 20) << 16) | (uint32_t) hlv_pid;

    return HLV_OK;
}
