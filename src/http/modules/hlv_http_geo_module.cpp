/*
 * Lines of a block pass through hlv_http_geo into a parse context that dies with the block; the
 * finish functions then hand what requests need to a small context kept with the variable. The
 * "ranges" line picks the mode, and so both the member of that context's union that is filled and
 * the get handler that reads it; the two must agree. Values are shared through one tree keyed by
 * CRC32, which later also gives them their places in a binary base. The base's writer, its reader
 * and the running data_size follow one byte layout and must change together.
 */
#include <hlv_http.h>

/*
 * geo [$address] $name { ... }: a variable chosen by the client's address
 * among networks (longest prefix, IPv4 and IPv6) or, with "ranges", among
 * IPv4 ranges kept per block of 65536 addresses. A ranges block filled by
 * one large include is stored beside that file as a binary base, which
 * later loads read back instead of the text.
 */

typedef struct {
    // Null marks the end of a block's list, so a real entry must have a value.
    hlv_http_variable_value_t       *value;
    // Both ends are inclusive offsets inside one block of 65536 addresses; the upper 16 bits are
    // implied by the list the entry is in.
    u_short                          start;
    u_short                          end;
} hlv_http_geo_range_t;


typedef struct {
    // Keyed by host-order addresses and masks, so configuration and lookup both convert with ntohl
    // or read big-endian.
    hlv_radix_tree_t                *tree;
    // Keyed by the address bytes in network order, with no conversion.
    hlv_radix_tree_t                *tree6;
} hlv_http_geo_trees_t;


typedef struct {
    /* by the upper 16 address bits: ranges ended by a null value */
    hlv_http_geo_range_t           **low;
    // Not null once the block is finished: without a "default" line it points to the shared null
    // value.
    hlv_http_variable_value_t       *default_value;
} hlv_http_geo_high_ranges_t;


typedef struct {
    // Must stay first: tree nodes and lookup results are cast straight to this type.
    hlv_str_node_t                   sn;
    hlv_http_variable_value_t       *value;
    // Where the value's record starts in a base being built; zero until hlv_http_geo_copy_values
    // sets it.
    size_t                           offset;
} hlv_http_geo_variable_value_node_t;


/* one block while it is read */
typedef struct {
    hlv_http_variable_value_t       *value;
    // Points into the words of the current line, so it is valid for that line alone; it is used
    // for messages.
    hlv_str_t                       *net;
    // Null until the first range or delete line, then 65536 pointers, one per block, null for
    // blocks not yet touched.
    hlv_array_t                    **high;     /* of hlv_http_geo_range_t */
    // Set after the whole base has passed its checks; it points into the buffer that was read.
    hlv_http_geo_range_t           **low;      /* a binary base's table */
    hlv_http_variable_value_t       *default_value;
    hlv_radix_tree_t                *tree;
    hlv_radix_tree_t                *tree6;
    // Finds a value already made from the same text. Nodes are not removed, even if no range uses
    // the value any more, so the tree and data_size stay in step.
    hlv_rbtree_t                     rbtree;
    hlv_rbtree_node_t                sentinel;
    hlv_array_t                     *proxies;
    // The configuration's own pool: whatever a request may read has to come from here.
    hlv_pool_t                      *pool;
    // Destroyed when the block ends; nothing placed in it may be reachable from the run-time
    // context.
    hlv_pool_t                      *temp_pool;

    // The exact size a base would have so far. It starts at the fixed part and grows with new
    // values and, at the end, with the copied lists.
    size_t                           data_size;

    // Full name of the last text file included, or of the binary base in use; the new base's name
    // is made from it.
    hlv_str_t                        include_name;
    // Counts parsed text files, nested ones too; a base is written when there was exactly one.
    hlv_uint_t                       includes;
    // Counts range and delete lines, but not "default" lines.
    hlv_uint_t                       entries;

    unsigned                         ranges:1;
    // Set by a range or delete line and cleared after an included file is parsed. At the next
    // include it therefore tells of lines before it, and at the block's end of lines after the
    // last one.
    unsigned                         outside_entries:1;
    // Cleared for good when an include follows range lines, as the file alone would then not give
    // the same ranges.
    unsigned                         allow_binary_include:1;
    unsigned                         binary_include:1;
    unsigned                         proxy_recursive:1;
} hlv_http_geo_conf_ctx_t;


// What the variable's handler receives as its data. Nothing in it records which union member is in
// use; the choice of get handler does.
typedef struct {
    union {
        hlv_http_geo_trees_t         trees;
        hlv_http_geo_high_ranges_t   high;
    } u;

    hlv_array_t                     *proxies;
    unsigned                         proxy_recursive:1;

    // The variable that holds the address, or -1 for the connection's own address.
    hlv_int_t                        index;
} hlv_http_geo_ctx_t;


/* the base's first 16 bytes; the first 12 must be the reader's own */
typedef struct {
    // The letters and the three fields after them make up the 12 bytes compared on load: 6 + 1 + 1
    // + 4.
    u_char                           GEORNG[6];
    u_char                           version;
    u_char                           ptr_size;
    // Stored in the writer's byte order, so a machine of the other order sees different bytes and
    // refuses the base.
    uint32_t                         endianness;
    // Covers the bytes after the header, not the header itself.
    uint32_t                         crc32;
} hlv_http_geo_header_t;


// Records are written and read in place as these structures, so a change of their size would
// silently change the file format; these checks stop the build instead.
static_assert(sizeof(hlv_http_geo_header_t) == 16, "base header");
static_assert(sizeof(hlv_http_variable_value_t) == 16, "base value record");
static_assert(sizeof(hlv_http_geo_range_t) == 16, "base range entry");
static_assert(sizeof(void *) == 8, "base offsets are pointer-sized");

/* the header, the end record of the values and the block table */
#define HLV_HTTP_GEO_BASE_FIXED                                               \
    (sizeof(hlv_http_geo_header_t) + sizeof(hlv_http_variable_value_t)      \
     + 0x10000 * sizeof(void *))

// 16 bytes of header, 16 of end record and 65536 * 8 = 524288 of table. One value "RU" used by one
// range adds 24 + 16 + 8, giving 524368.
static_assert(HLV_HTTP_GEO_BASE_FIXED == 524320, "base fixed part");

/* a ranges block writes its base from more range lines than this */
#define HLV_HTTP_GEO_BASE_MIN_ENTRIES  100000


// Copied to the start of a new base and compared with the start of a loaded one. The zero CRC is
// replaced once the rest of the bytes are in place.
static const hlv_http_geo_header_t  hlv_http_geo_header = {
    { 'G', 'E', 'O', 'R', 'N', 'G' }, 0, sizeof(void *), 0x12345678, 0
};


static char *hlv_http_geo_block(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_geo(hlv_conf_t *cf, hlv_command_t *dummy, void *conf);


// The directive takes one argument, the new variable, or two, with the variable holding the
// address first.
static hlv_command_t  hlv_http_geo_commands[] = {

    { .name = hlv_string("geo"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_TAKE12,
      .set = hlv_http_geo_block,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET },

      hlv_null_command
};


// No hooks are needed, because the block handler adds the variable while the configuration is
// read.
static hlv_http_module_t  hlv_http_geo_module_ctx = {};


hlv_module_t  hlv_http_geo_module = {
    .ctx = &hlv_http_geo_module_ctx,
    .commands = hlv_http_geo_commands,
    .type = HLV_HTTP_MODULE,
};


/* run time */

/* the address to look up; HLV_ERROR: none (looked up as 255.255.255.255) */
static hlv_int_t
hlv_http_geo_addr(hlv_http_request_t *r, hlv_http_geo_ctx_t *ctx,
    hlv_addr_t *addr)
{
    hlv_http_variable_value_t  *v;

    if (ctx->index == -1) {
        addr->sockaddr = r->connection->sockaddr;
        addr->socklen = r->connection->socklen;

    } else {
        // A missing variable and one that does not parse as an address end the same way, as
        // HLV_ERROR.
        v = hlv_http_get_flushed_variable(r, ctx->index);

        if (v == NULL || v->not_found) {
            return HLV_ERROR;
        }

        hlv_memzero(addr, sizeof(hlv_addr_t));

        if (hlv_parse_addr(r->pool, addr, v->data, v->len) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // Applies to an address taken from a variable as well as to the connection's. The result is
    // ignored on purpose: this step may replace the address but cannot make the lookup fail.
    if (r->headers_in.x_forwarded_for != NULL && ctx->proxies != NULL) {
        (void) hlv_http_get_forwarded_addr(r, addr,
                                           r->headers_in.x_forwarded_for,
                                           NULL, ctx->proxies,
                                           ctx->proxy_recursive);
    }

    return HLV_OK;
}


/* an IPv4 address in host order: plain or mapped; else INADDR_NONE */
static in_addr_t
hlv_http_geo_inaddr(hlv_addr_t *addr)
{
    u_char               *p;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    switch (addr->sockaddr->sa_family) {

    case AF_INET:
        sin = reinterpret_cast<struct sockaddr_in *>(addr->sockaddr);
        return ntohl(sin->sin_addr.s_addr);

    case AF_INET6:
        sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr->sockaddr);

        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            p = sin6->sin6_addr.s6_addr;
            return (in_addr_t) hlv_get_be32(p + 12);
        }

        return INADDR_NONE;

    // Families without an IPv4 form, such as a Unix socket, are looked up as 255.255.255.255.
    default:
        return INADDR_NONE;
    }
}


// Picks the tree by the address's family and copies the value found. The result is dereferenced
// unchecked, which relies on the zero-length prefix that hlv_http_geo_finish_cidr makes sure both
// trees have.
static hlv_int_t
hlv_http_geo_cidr_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    auto  *ctx = reinterpret_cast<hlv_http_geo_ctx_t *>(data);

    uintptr_t             vv;
    hlv_addr_t            addr;
    struct sockaddr_in6  *sin6;

    if (hlv_http_geo_addr(r, ctx, &addr) != HLV_OK) {
        vv = hlv_radix32tree_find(ctx->u.trees.tree, INADDR_NONE);

    } else if (addr.sockaddr->sa_family == AF_INET6
               && !IN6_IS_ADDR_V4MAPPED(
                      &reinterpret_cast<struct sockaddr_in6 *>(
                          addr.sockaddr)->sin6_addr))
    {
        sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr.sockaddr);
        vv = hlv_radix128tree_find(ctx->u.trees.tree6,
                                   sin6->sin6_addr.s6_addr);

    } else {
        vv = hlv_radix32tree_find(ctx->u.trees.tree,
                                  hlv_http_geo_inaddr(&addr));
    }

    *v = *reinterpret_cast<hlv_http_variable_value_t *>(vv);

    return HLV_OK;
}


// Starts from the default value and overwrites it on a match, so each early return already leaves
// a complete answer.
static hlv_int_t
hlv_http_geo_range_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    auto  *ctx = reinterpret_cast<hlv_http_geo_ctx_t *>(data);

    in_addr_t              inaddr;
    hlv_uint_t             n;
    hlv_addr_t             addr;
    hlv_http_geo_range_t  *range;

    *v = *ctx->u.high.default_value;

    // The block had neither range lines nor a binary base, so there is no table to index.
    if (ctx->u.high.low == NULL) {
        return HLV_OK;
    }

    if (hlv_http_geo_addr(r, ctx, &addr) != HLV_OK) {
        inaddr = INADDR_NONE;

    } else {
        inaddr = hlv_http_geo_inaddr(&addr);
    }

    range = ctx->u.high.low[inaddr >> 16];

    if (range == NULL) {
        return HLV_OK;
    }

    n = inaddr & 0xffff;

    // Ranges in a block do not overlap, so the first match is the only one. The loop reads no more
    // of the end mark than its null value, which is all a binary base stores there.
    for ( /* void */ ; range->value; range++) {
        if (n >= range->start && n <= range->end) {
            *v = *range->value;
            return HLV_OK;
        }
    }

    return HLV_OK;
}


/* configuration: values, networks and ranges */

static hlv_http_variable_value_t *
hlv_http_geo_value(hlv_http_geo_conf_ctx_t *ctx, hlv_str_t *value)
{
    uint32_t                             hash;
    hlv_http_variable_value_t           *val;
    hlv_http_geo_variable_value_node_t  *gvvn;

    // Equal strings share one value. The CRC is the tree's key, and hlv_http_geo_build_base must
    // compute it the same way to find the node again.
    hash = hlv_crc32_long(value->data, value->len);

    gvvn = reinterpret_cast<hlv_http_geo_variable_value_node_t *>(
               hlv_str_rbtree_lookup(&ctx->rbtree, value, hash));

    if (gvvn) {
        return gvvn->value;
    }

    val = hlv_palloc_type<hlv_http_variable_value_t>(ctx->pool);
    if (val == NULL) {
        return NULL;
    }

    val->len = value->len;
    // The words of the line are gone after it is handled, so the string needs its own copy in the
    // configuration's pool.
    val->data = hlv_pstrdup(ctx->pool, value);
    if (val->data == NULL) {
        return NULL;
    }

    val->valid = 1;
    val->no_cacheable = 0;
    val->not_found = 0;
    val->escape = 0;

    // The node serves parsing and base building only, so it goes to the temporary pool while the
    // value it points to stays.
    gvvn = hlv_palloc_type<hlv_http_geo_variable_value_node_t>(
               ctx->temp_pool);
    if (gvvn == NULL) {
        return NULL;
    }

    gvvn->sn.node.key = hash;
    // The key string is the value's own copy, which outlives the node.
    gvvn->sn.str.len = val->len;
    gvvn->sn.str.data = val->data;
    gvvn->value = val;
    gvvn->offset = 0;

    hlv_rbtree_insert(&ctx->rbtree, &gvvn->sn.node);

    // What hlv_http_geo_copy_values will write for this value: for "RU", 16 + 2 rounded up to 24.
    // A repeated value returns earlier and adds nothing.
    ctx->data_size += hlv_align(sizeof(hlv_http_variable_value_t) + value->len,
                                sizeof(void *));

    return val;
}


// Parses one address or network for network lines and for "proxy". IPv4 results stay in network
// order; hlv_http_geo_cidr converts them for its tree, while proxies are stored as they are.
static hlv_int_t
hlv_http_geo_cidr_value(hlv_conf_t *cf, hlv_str_t *net, hlv_cidr_t *cidr)
{
    hlv_int_t  rc;

    if (hlv_strcmp(net->data, "255.255.255.255") == 0) {
        cidr->family = AF_INET;
        // All ones reads the same in either byte order, so a later ntohl leaves it unchanged.
        cidr->u.in.addr = 0xffffffff;
        cidr->u.in.mask = 0xffffffff;

        return HLV_OK;
    }

    rc = hlv_ptocidr(net, cidr);

    if (rc == HLV_ERROR) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid network \"%V\"", net);
        return HLV_ERROR;
    }

    // The network is still accepted, with a warning, when address bits lie outside its mask.
    if (rc == HLV_DONE) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless", net);
    }

    return HLV_OK;
}


// Returns the tree's own code, and callers depend on telling HLV_BUSY, a prefix that already has a
// value, from HLV_ERROR.
static hlv_int_t
hlv_http_geo_cidr_insert(hlv_http_geo_conf_ctx_t *ctx, hlv_cidr_t *cidr,
    uintptr_t value)
{
    if (cidr->family == AF_INET6) {
        return hlv_radix128tree_insert(ctx->tree6, cidr->u.in6.addr.s6_addr,
                                       cidr->u.in6.mask.s6_addr, value);
    }

    return hlv_radix32tree_insert(ctx->tree, cidr->u.in.addr, cidr->u.in.mask,
                                  value);
}


// Removes the exact prefix; a wider or narrower network holding the same addresses is another
// entry.
static hlv_int_t
hlv_http_geo_cidr_delete(hlv_http_geo_conf_ctx_t *ctx, hlv_cidr_t *cidr)
{
    if (cidr->family == AF_INET6) {
        return hlv_radix128tree_delete(ctx->tree6, cidr->u.in6.addr.s6_addr,
                                       cidr->u.in6.mask.s6_addr);
    }

    return hlv_radix32tree_delete(ctx->tree, cidr->u.in.addr, cidr->u.in.mask);
}


// Adds a network, or gives an existing one a new value with a warning, so the later line wins.
static char *
hlv_http_geo_cidr_add(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_cidr_t *cidr, hlv_str_t *value, hlv_str_t *net)
{
    hlv_int_t                   rc;
    hlv_uint_t                  i;
    hlv_http_variable_value_t  *val, *old;

    val = hlv_http_geo_value(ctx, value);
    if (val == NULL) {
        return HLV_CONF_ERROR;
    }

    // Two tries are enough: if the first finds the prefix taken, the old entry is deleted and the
    // second insert meets a free place. Using up both is an error.
    for (i = 2; i; i--) {
        rc = hlv_http_geo_cidr_insert(ctx, cidr, reinterpret_cast<uintptr_t>(
                                                     val));
        if (rc == HLV_OK) {
            return HLV_CONF_OK;
        }

        if (rc == HLV_ERROR) {
            return HLV_CONF_ERROR;
        }

        /* HLV_BUSY: the exact prefix has a value, which the new one replaces */

        old = reinterpret_cast<hlv_http_variable_value_t *>(
                  cidr->family == AF_INET6
                  ? hlv_radix128tree_find(ctx->tree6,
                                          cidr->u.in6.addr.s6_addr)
                  : hlv_radix32tree_find(ctx->tree, cidr->u.in.addr));

        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "duplicate network \"%V\", value: \"%v\", "
                           "old value: \"%v\"", net, val, old);

        if (hlv_http_geo_cidr_delete(ctx, cidr) != HLV_OK) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid radix tree");
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_ERROR;
}


/* both trees, made by the first network line or at the block's end */
static hlv_int_t
hlv_http_geo_trees(hlv_http_geo_conf_ctx_t *ctx)
{
    if (ctx->tree == NULL) {
        // The trees come from the configuration's pool because requests search them after the
        // block's temporary pools are gone.
        ctx->tree = hlv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree == NULL) {
            return HLV_ERROR;
        }
    }

    if (ctx->tree6 == NULL) {
        ctx->tree6 = hlv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree6 == NULL) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Handles "default", "delete" and plain network lines when the block has no "ranges" line.
static char *
hlv_http_geo_cidr(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *value)
{
    char        *rv;
    hlv_str_t   *net;
    hlv_cidr_t   cidr;

    if (hlv_http_geo_trees(ctx) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (hlv_strcmp(value[0].data, "default") == 0) {
        // Zeroed address and mask make the prefix of length 0, which matches any address. It goes
        // into both trees, so one "default" line serves IPv4 and IPv6.
        hlv_memzero(&cidr, sizeof(hlv_cidr_t));
        cidr.family = AF_INET;

        rv = hlv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], &value[0]);
        if (rv != HLV_CONF_OK) {
            return rv;
        }

        cidr.family = AF_INET6;

        return hlv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], &value[0]);
    }

    // Remembers which word is the network; the comparison with value[1] further down also tells
    // that this is a delete line.
    net = (hlv_strcmp(value[0].data, "delete") == 0) ? &value[1] : &value[0];

    if (hlv_http_geo_cidr_value(cf, net, &cidr) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (cidr.family == AF_INET) {
        // The IPv4 tree is searched with host-order addresses, so both parts are converted before
        // insert or delete.
        cidr.u.in.addr = ntohl(cidr.u.in.addr);
        cidr.u.in.mask = ntohl(cidr.u.in.mask);
    }

    if (net == &value[1]) {
        // Deleting a network that is not there is a warning, and the configuration still loads.
        if (hlv_http_geo_cidr_delete(ctx, &cidr) != HLV_OK) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "no network \"%V\" to delete", net);
        }

        return HLV_CONF_OK;
    }

    return hlv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], net);
}


/* n ranges made room for at position i of a block's array */
static hlv_http_geo_range_t *
hlv_http_geo_insert(hlv_array_t *a, hlv_uint_t i, hlv_uint_t n)
{
    hlv_http_geo_range_t  *range;

    // The push may move the array, so its elements are fetched again afterwards, and callers must
    // drop pointers they took before.
    if (hlv_array_push_n(a, n) == NULL) {
        return NULL;
    }

    range = hlv_array_elts<hlv_http_geo_range_t>(a);

    // The count already includes the n new places. With 5 ranges, i = 2 and n = 1 it is now 6, so
    // 6 - 1 - 2 = 3 ranges move up. The opened places keep old bytes until the caller fills them.
    hlv_memmove(&range[i + n], &range[i],
                (a->nelts - n - i) * sizeof(hlv_http_geo_range_t));

    return &range[i];
}


/* s..e within block h, given its place among the block's ranges */
static char *
hlv_http_geo_add_block_range(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_array_t *a, hlv_uint_t h, hlv_uint_t s, hlv_uint_t e)
{
    in_addr_t              first, last;
    hlv_uint_t             i;
    hlv_http_geo_range_t  *range, *r;

    range = hlv_array_elts<hlv_http_geo_range_t>(a);

    // The list is sorted and free of overlaps. Scanning from its end settles input in ascending
    // order at the first comparison. The examples below take 100-200 as the range already there.
    for (i = a->nelts; i; /* void */ ) {
        i--;

        if (e < range[i].start) {
            continue;
        }

        // The new range lies wholly after this one and, as the scan got here, wholly before the
        // next, so it goes in between.
        if (s > range[i].end) {
            r = hlv_http_geo_insert(a, i + 1, 1);
            goto set;
        }

        // The same range again: the later value replaces the earlier one in place.
        if (s == range[i].start && e == range[i].end) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "duplicate range \"%V\", value: \"%v\", "
                               "old value: \"%v\"",
                               ctx->net, ctx->value, range[i].value);

            range[i].value = ctx->value;
            return HLV_CONF_OK;
        }

        // Strictly inside: 120-150 leaves 100-119 and 151-200 with the old value around the new
        // range. Both edges differ, so s - 1 and e + 1 stay within the old range.
        if (s > range[i].start && e < range[i].end) {
            r = hlv_http_geo_insert(a, i + 1, 2);
            if (r == NULL) {
                return HLV_CONF_ERROR;
            }

            // From here r[-1] is the old range; the earlier pointer may be stale after the insert.
            // The tail is filled before the old range is cut, because it takes its end from there.
            r[1].start = (u_short) (e + 1);
            r[1].end = r[-1].end;
            r[1].value = r[-1].value;
            r[-1].end = (u_short) (s - 1);

            goto set;
        }

        // Same start but shorter: after 100-150 the old range keeps 151-200. The new one is put
        // before it, and the shifted old entry at r[1] needs only its start changed.
        if (s == range[i].start && e < range[i].end) {
            r = hlv_http_geo_insert(a, i, 1);
            if (r == NULL) {
                return HLV_CONF_ERROR;
            }

            r[1].start = (u_short) (e + 1);

            goto set;
        }

        // Same end but shorter: after 150-200 the old range keeps 100-149, and the new one follows
        // it.
        if (s > range[i].start && e == range[i].end) {
            r = hlv_http_geo_insert(a, i + 1, 1);
            if (r == NULL) {
                return HLV_CONF_ERROR;
            }

            r[-1].end = (u_short) (s - 1);

            goto set;
        }

        // What is left crosses an edge, such as 150-250, or covers the old range, such as 50-250.
        // A narrower range may therefore follow a wider one, but not the other way round.
        first = h << 16 | range[i].start;
        last = h << 16 | range[i].end;

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "range \"%V\" overlaps \"%d.%d.%d.%d-%d.%d.%d.%d\"",
                           ctx->net,
                           first >> 24, (first >> 16) & 0xff,
                           (first >> 8) & 0xff, first & 0xff,
                           last >> 24, (last >> 16) & 0xff,
                           (last >> 8) & 0xff, last & 0xff);

        return HLV_CONF_ERROR;
    }

    // The new range lies before all the others, or the list is empty.
    r = hlv_http_geo_insert(a, 0, 1);

set:

    // Catches a failed insert from the paths that jump here without a check of their own.
    if (r == NULL) {
        return HLV_CONF_ERROR;
    }

    r->start = (u_short) s;
    r->end = (u_short) e;
    r->value = ctx->value;

    return HLV_CONF_OK;
}


/* start..end block by block: only the first and last may be partial */
static char *
hlv_http_geo_add_range(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    in_addr_t start, in_addr_t end)
{
    char         *rv;
    hlv_uint_t    h, s, e;
    hlv_array_t  *a;

    for (h = start >> 16; h <= end >> 16; h++) {
        s = (h == start >> 16) ? (start & 0xffff) : 0;
        e = (h == end >> 16) ? (end & 0xffff) : 0xffff;

        a = ctx->high[h];

        if (a == NULL) {
            // Lists grow in the temporary pool; hlv_http_geo_copy_ranges later makes compact
            // copies for requests.
            a = hlv_array_create_type<hlv_http_geo_range_t>(ctx->temp_pool,
                                                            64);
            if (a == NULL) {
                return HLV_CONF_ERROR;
            }

            ctx->high[h] = a;
        }

        rv = hlv_http_geo_add_block_range(cf, ctx, a, h, s, e);
        if (rv != HLV_CONF_OK) {
            return rv;
        }
    }

    return HLV_CONF_OK;
}


/* 1 when some block had no such range to delete */
static hlv_uint_t
hlv_http_geo_delete_range(hlv_http_geo_conf_ctx_t *ctx, in_addr_t start,
    in_addr_t end)
{
    hlv_uint_t             h, s, e, i, warn;
    hlv_array_t           *a;
    hlv_http_geo_range_t  *range;

    warn = 0;

    for (h = start >> 16; h <= end >> 16; h++) {
        s = (h == start >> 16) ? (start & 0xffff) : 0;
        e = (h == end >> 16) ? (end & 0xffff) : 0xffff;

        a = ctx->high[h];

        // A list emptied by earlier deletes stays in the table, so a zero count has to be treated
        // like a null pointer.
        if (a == NULL || a->nelts == 0) {
            warn = 1;
            continue;
        }

        range = hlv_array_elts<hlv_http_geo_range_t>(a);

        for (i = 0; i < a->nelts; i++) {
            if (s == range[i].start && e == range[i].end) {
                break;
            }
        }

        if (i == a->nelts) {
            warn = 1;
            continue;
        }

        hlv_memmove(&range[i], &range[i + 1],
                    (a->nelts - 1 - i) * sizeof(hlv_http_geo_range_t));
        a->nelts--;
    }

    return warn;
}


/* one end of a range, in host order; 255.255.255.255 is an address too */
static hlv_int_t
hlv_http_geo_range_addr(u_char *p, u_char *last, in_addr_t *addr)
{
    static const u_char  broadcast[] = "255.255.255.255";

    *addr = hlv_inet_addr(p, last - p);

    if (*addr == INADDR_NONE
        && !((size_t) (last - p) == sizeof(broadcast) - 1
             && hlv_strncmp(p, broadcast, sizeof(broadcast) - 1) == 0))
    {
        return HLV_ERROR;
    }

    *addr = ntohl(*addr);

    return HLV_OK;
}


// Handles "default", "delete" and range lines of a "ranges" block.
static char *
hlv_http_geo_range(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *value)
{
    u_char     *p, *last;
    hlv_str_t  *net;
    in_addr_t   start, end;
    hlv_uint_t  del;

    // Handled before the check for a binary base and not counted as an entry, so a "default" line
    // may stand beside a base.
    if (hlv_strcmp(value[0].data, "default") == 0) {

        if (ctx->default_value) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "duplicate default geo range value: \"%V\", "
                               "old value: \"%v\"",
                               &value[1], ctx->default_value);
        }

        ctx->default_value = hlv_http_geo_value(ctx, &value[1]);
        if (ctx->default_value == NULL) {
            return HLV_CONF_ERROR;
        }

        return HLV_CONF_OK;
    }

    // A loaded base is used as a finished table; there are no lists that a further range could be
    // merged into.
    if (ctx->binary_include) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "binary geo range base \"%s\" cannot be mixed "
                           "with usual entries", ctx->include_name.data);
        return HLV_CONF_ERROR;
    }

    if (ctx->high == NULL) {
        ctx->high = hlv_pcalloc_type<hlv_array_t *>(ctx->temp_pool, 0x10000);
        if (ctx->high == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    // Counted for delete lines too, and before the range is parsed; the threshold for writing a
    // base is about lines, not resulting ranges.
    ctx->entries++;
    ctx->outside_entries = 1;

    del = (hlv_strcmp(value[0].data, "delete") == 0);
    net = del ? &value[1] : &value[0];

    last = net->data + net->len;

    // The first dash splits the two addresses; spaces around it would make separate words and are
    // not accepted.
    p = static_cast<u_char *>(memchr(net->data, '-', net->len));
    if (p == NULL) {
        goto invalid;
    }

    if (hlv_http_geo_range_addr(net->data, p, &start) != HLV_OK
        || hlv_http_geo_range_addr(p + 1, last, &end) != HLV_OK
        || start > end)
    {
        goto invalid;
    }

    if (del) {
        if (hlv_http_geo_delete_range(ctx, start, end)) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "no address range \"%V\" to delete", net);
        }

        return HLV_CONF_OK;
    }

    // The value and the text of the range are passed on through the context, where the block
    // functions read them.
    ctx->value = hlv_http_geo_value(ctx, &value[1]);
    if (ctx->value == NULL) {
        return HLV_CONF_ERROR;
    }

    ctx->net = net;

    return hlv_http_geo_add_range(cf, ctx, start, end);

invalid:

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid range \"%V\"", net);

    return HLV_CONF_ERROR;
}


/* the binary range base */

/*
 * Offsets into addresses, checking every one: the CRC only says the file
 * is what some writer wrote, not that its offsets stay inside it. Value
 * records run until the zero end record, then the block table, then each
 * listed block's ranges in table order, ending exactly at the file's end.
 */
static hlv_int_t
hlv_http_geo_relocate(u_char *base, size_t size, hlv_pool_t *pool,
    hlv_http_geo_range_t ***low)
{
    u_char                      *starts;
    size_t                       p, len, values_end;
    uint64_t                     off, *table;
    hlv_uint_t                   h;
    hlv_http_geo_range_t        *range;
    hlv_http_variable_value_t   *rec;

    /* one bit per 8-byte slot: where a value record begins */
    starts = hlv_pcalloc_type<u_char>(pool, size / 64 + 1);
    if (starts == NULL) {
        return HLV_ERROR;
    }

    p = sizeof(hlv_http_geo_header_t);

    for ( ;; ) {
        // Here and below p never passes size, so the subtraction cannot wrap; comparing p plus a
        // length with size would lose that guarantee.
        if (size - p < sizeof(hlv_http_variable_value_t)) {
            return HLV_DECLINED;
        }

        rec = reinterpret_cast<hlv_http_variable_value_t *>(base + p);
        hlv_memcpy(&off, base + p + 8, sizeof(off));

        // An empty string still has the offset of the place after its record, so zero can only be
        // the end record.
        if (off == 0) {
            p += sizeof(hlv_http_variable_value_t);
            break;
        }

        len = hlv_align((size_t) rec->len, sizeof(void *));

        // The string must directly follow its record. This comparison comes first because it
        // bounds off, without which size - off could wrap.
        if (off != p + sizeof(hlv_http_variable_value_t)
            || !rec->valid || rec->no_cacheable || rec->not_found
            || rec->escape
            || size - off < len)
        {
            return HLV_DECLINED;
        }

        // Marked by the record's own offset, which is what range entries refer to.
        starts[p / 64] |= (u_char) (1 << ((p / 8) % 8));
        rec->data = base + off;

        p = off + len;
    }

    // Later offsets must be below this point, which also keeps the look into the bitmap inside its
    // array.
    values_end = p;

    if (size - p < 0x10000 * sizeof(uint64_t)) {
        return HLV_DECLINED;
    }

    table = reinterpret_cast<uint64_t *>(base + p);
    p += 0x10000 * sizeof(uint64_t);

    for (h = 0; h < 0x10000; h++) {

        if (table[h] == 0) {
            continue;
        }

        // A list must start just where the previous one ended, so lists cannot overlap, leave gaps
        // or be shared by two blocks.
        if (table[h] != p) {
            return HLV_DECLINED;
        }

        for ( ;; ) {
            // The end mark is 8 bytes while an entry is 16, so the first half is checked and read
            // before a whole entry is required.
            if (size - p < sizeof(uint64_t)) {
                return HLV_DECLINED;
            }

            hlv_memcpy(&off, base + p, sizeof(off));

            if (off == 0) {
                p += sizeof(uint64_t);
                break;
            }

            // The offset has to hit the start of a record exactly; one into a string, the end
            // record or the table is refused.
            if (size - p < sizeof(hlv_http_geo_range_t)
                || off >= values_end || off % 8
                || !(starts[off / 64] & (1 << ((off / 8) % 8))))
            {
                return HLV_DECLINED;
            }

            range = reinterpret_cast<hlv_http_geo_range_t *>(base + p);

            if (range->start > range->end) {
                return HLV_DECLINED;
            }

            range->value = reinterpret_cast<hlv_http_variable_value_t *>(
                               base + off);

            p += sizeof(hlv_http_geo_range_t);
        }

        // Overwritten after its list has been checked, as the comparison above needs the stored
        // offset.
        table[h] = reinterpret_cast<uintptr_t>(base + table[h]);
    }

    // Bytes left over after the last list make the base damaged.
    if (p != size) {
        return HLV_DECLINED;
    }

    *low = reinterpret_cast<hlv_http_geo_range_t **>(table);

    return HLV_OK;
}


/* a base newer than its text: equal times are stale, a change may hide */
static bool
hlv_http_geo_base_stale(struct stat *base, struct stat *text)
{
    // Whole seconds decide first; nanoseconds matter only when they are equal.
    if (base->st_mtim.tv_sec != text->st_mtim.tv_sec) {
        return base->st_mtim.tv_sec < text->st_mtim.tv_sec;
    }

    return base->st_mtim.tv_nsec <= text->st_mtim.tv_nsec;
}


/* HLV_OK: loaded; HLV_DECLINED: parse the text instead; HLV_ERROR */
static hlv_int_t
hlv_http_geo_read_base(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *name, hlv_str_t *text, hlv_file_t *file, u_char **buf)
{
    size_t                  size;
    ssize_t                 n;
    uint32_t                crc;
    struct stat             sb, tsb;
    hlv_http_geo_header_t   header;

    // Mixing is an error of the configuration and stops the load. Faults of the base file itself
    // return HLV_DECLINED, and the text is parsed.
    if (ctx->entries || ctx->outside_entries) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "binary geo range base \"%s\" cannot be mixed "
                           "with usual entries", name->data);
        return HLV_ERROR;
    }

    if (ctx->binary_include) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "second binary geo range base \"%s\" cannot be "
                           "mixed with \"%s\"",
                           name->data, ctx->include_name.data);
        return HLV_ERROR;
    }

    if (hlv_fd_info(file->fd, &sb) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                           hlv_fd_info_n " \"%s\" failed", name->data);
        return HLV_DECLINED;
    }

    if (hlv_file_info(text->data, &tsb) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                           hlv_file_info_n " \"%s\" failed", text->data);
        return HLV_DECLINED;
    }

    if (hlv_http_geo_base_stale(&sb, &tsb)) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "stale binary geo range base \"%s\"", name->data);
        return HLV_DECLINED;
    }

    size = (size_t) hlv_file_size(&sb);

    /* aligned: the records are read in place */
    *buf = static_cast<u_char *>(hlv_palloc(ctx->pool, size + 1));
    if (*buf == NULL) {
        return HLV_ERROR;
    }

    n = hlv_read_file(file, *buf, size, 0);

    if (n == HLV_ERROR) {
        return HLV_DECLINED;
    }

    if ((size_t) n != size) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, 0,
                           hlv_read_file_n " \"%s\" returned only "
                           "%z bytes instead of %z", name->data, n, size);
        return HLV_DECLINED;
    }

    // The size check must come first: a shorter file would make the comparison read past its bytes
    // and the subtraction for the CRC wrap.
    if (size < sizeof(hlv_http_geo_header_t)
        || hlv_memcmp(*buf, &hlv_http_geo_header,
                      offsetof(hlv_http_geo_header_t, crc32))
           != 0)
    {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "incompatible binary geo range base \"%s\"",
                           name->data);
        return HLV_DECLINED;
    }

    hlv_memcpy(&header, *buf, sizeof(hlv_http_geo_header_t));

    // Must run before hlv_http_geo_relocate, which replaces offsets in this very buffer with
    // addresses.
    crc = hlv_crc32_long(*buf + sizeof(hlv_http_geo_header_t),
                         size - sizeof(hlv_http_geo_header_t));

    if (crc != header.crc32) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "CRC32 mismatch in binary geo range base \"%s\"",
                           name->data);
        return HLV_DECLINED;
    }

    switch (hlv_http_geo_relocate(*buf, size, ctx->temp_pool, &ctx->low)) {

    case HLV_OK:
        break;

    case HLV_DECLINED:
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "damaged binary geo range base \"%s\"",
                           name->data);
        return HLV_DECLINED;

    default:
        return HLV_ERROR;
    }

    hlv_conf_log_error(HLV_LOG_NOTICE, cf, 0,
                       "using binary geo range base \"%s\"", name->data);

    // Kept so that messages about later entries or a second base can name this one.
    ctx->include_name = *name;
    ctx->binary_include = 1;

    return HLV_OK;
}


// Opens the base beside a text file, lets hlv_http_geo_read_base judge it and cleans up, so that
// file and buffer are released in one place.
static hlv_int_t
hlv_http_geo_include_binary_base(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *name, hlv_str_t *text)
{
    u_char      *buf;
    hlv_int_t    rc;
    hlv_err_t    err;
    hlv_file_t   file;

    hlv_memzero(&file, sizeof(hlv_file_t));
    file.name = *name;
    file.log = cf->log;

    file.fd = hlv_open_file(name->data, HLV_FILE_RDONLY, HLV_FILE_OPEN, 0);

    if (file.fd == HLV_INVALID_FILE) {
        err = hlv_errno;

        // Having no base yet is the normal case and gives no message; other errors are logged, and
        // the text is still used.
        if (err != ENOENT) {
            hlv_conf_log_error(HLV_LOG_CRIT, cf, err,
                               hlv_open_file_n " \"%s\" failed", name->data);
        }

        return HLV_DECLINED;
    }

    buf = NULL;

    rc = hlv_http_geo_read_base(cf, ctx, name, text, &file, &buf);

    // The context points into the buffer after success alone, so it can be dropped here on any
    // other result. After success it has to live as long as the configuration.
    if (rc != HLV_OK && buf != NULL) {
        hlv_pfree(ctx->pool, buf);
    }

    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, cf->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", name->data);
    }

    return rc;
}


/* the values area in the pre-order of the value tree */
static u_char *
hlv_http_geo_copy_values(u_char *base, u_char *p, hlv_rbtree_node_t *node,
    hlv_rbtree_node_t *sentinel)
{
    uint64_t                             off;
    hlv_http_variable_value_t           *rec;
    hlv_http_geo_variable_value_node_t  *gvvn;

    if (node == sentinel) {
        return p;
    }

    // The tree node is the first part of this structure, so the same address serves for both.
    gvvn = reinterpret_cast<hlv_http_geo_variable_value_node_t *>(node);
    gvvn->offset = p - base;

    /* field by field: a copy of the whole record would write its padding,
     * heap bytes that make the file (and its CRC) differ from run to run */
    rec = reinterpret_cast<hlv_http_variable_value_t *>(p);
    rec->len = gvvn->value->len;
    rec->valid = gvvn->value->valid;
    rec->no_cacheable = gvvn->value->no_cacheable;
    rec->not_found = gvvn->value->not_found;
    rec->escape = gvvn->value->escape;

    // For "RU" placed at 16 the record stores 32 as its data offset, the string takes 32-33, and
    // the next record starts at 40.
    off = gvvn->offset + sizeof(hlv_http_variable_value_t);
    hlv_memcpy(p + 8, &off, sizeof(off));

    p += sizeof(hlv_http_variable_value_t);
    // The bytes up to the next multiple of 8 stay zero, as the buffer was allocated zeroed.
    hlv_memcpy(p, gvvn->value->data, gvvn->value->len);
    p += hlv_align(gvvn->value->len, sizeof(void *));

    // The order of records does not matter to the reader, which accepts any sequence without gaps;
    // ranges find their value by the offset noted above.
    p = hlv_http_geo_copy_values(base, p, node->left, sentinel);

    return hlv_http_geo_copy_values(base, p, node->right, sentinel);
}


/* the base's bytes from the block's values and range lists */
static u_char *
hlv_http_geo_build_base(hlv_http_geo_conf_ctx_t *ctx,
    hlv_http_geo_range_t **low)
{
    u_char                              *base, *p;
    uint32_t                             crc;
    uint64_t                             off, *table;
    hlv_str_t                            text;
    hlv_uint_t                           h;
    hlv_http_geo_range_t                *range, *out;
    hlv_http_geo_variable_value_node_t  *gvvn;

    // The zero fill is relied on: the end record, unused table slots, list ends and padding are
    // never written, just stepped over.
    base = hlv_pcalloc_type<u_char>(ctx->temp_pool, ctx->data_size);
    if (base == NULL) {
        return NULL;
    }

    hlv_memcpy(base, &hlv_http_geo_header, sizeof(hlv_http_geo_header_t));

    p = hlv_http_geo_copy_values(base, base + sizeof(hlv_http_geo_header_t),
                                 ctx->rbtree.root, ctx->rbtree.sentinel);

    p += sizeof(hlv_http_variable_value_t);

    table = reinterpret_cast<uint64_t *>(p);
    p += 0x10000 * sizeof(uint64_t);

    for (h = 0; h < 0x10000; h++) {
        range = low[h];

        if (range == NULL) {
            continue;
        }

        // A block without ranges keeps zero here, which cannot be a real offset, since the header
        // is at the start.
        table[h] = p - base;

        for ( /* void */ ; range->value; range++) {
            text.len = range->value->len;
            text.data = range->value->data;

            // Found without a check: values come from hlv_http_geo_value or the nodes it keeps, so
            // a range's value is always in the tree.
            gvvn = reinterpret_cast<hlv_http_geo_variable_value_node_t *>(
                       hlv_str_rbtree_lookup(&ctx->rbtree, &text,
                                             hlv_crc32_long(text.data,
                                                            text.len)));

            out = reinterpret_cast<hlv_http_geo_range_t *>(p);
            off = gvvn->offset;
            hlv_memcpy(&out->value, &off, sizeof(off));
            out->start = range->start;
            out->end = range->end;

            p += sizeof(hlv_http_geo_range_t);
        }

        // The end mark is a null value alone, 8 bytes, as hlv_http_geo_copy_ranges counted it.
        p += sizeof(uint64_t);
    }

    // The size was added up while parsing and the bytes were laid out here; if the two differ, no
    // base is written.
    if ((size_t) (p - base) != ctx->data_size) {
        return NULL;
    }

    crc = hlv_crc32_long(base + sizeof(hlv_http_geo_header_t),
                         ctx->data_size - sizeof(hlv_http_geo_header_t));
    hlv_memcpy(base + offsetof(hlv_http_geo_header_t, crc32), &crc,
               sizeof(crc));

    return base;
}


/*
 * The master may run as root and the folder may be another's: the base is
 * written whole into a new file that no link can redirect, then renamed
 * over the old one (or over a link at its name, which is not followed).
 */
static void
hlv_http_geo_create_base(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_http_geo_range_t **low)
{
    u_char      *base, *tmp;
    hlv_str_t    name;
    hlv_file_t   file;

    /* the name, then the temporary name: the name, a pid and ".tmp" */
    name.len = ctx->include_name.len + sizeof(".bin") - 1;
    name.data = hlv_pnalloc_type<u_char>(ctx->temp_pool,
                                         2 * (name.len + 1) + 1
                                         + HLV_INT64_LEN + sizeof(".tmp"));
    if (name.data == NULL) {
        return;
    }

    tmp = name.data + name.len + 1;

    hlv_sprintf(name.data, "%V.bin%Z", &ctx->include_name);
    hlv_sprintf(tmp, "%V.%P.tmp%Z", &name, hlv_pid);

    hlv_conf_log_error(HLV_LOG_NOTICE, cf, 0,
                       "creating binary geo range base \"%s\"", name.data);

    base = hlv_http_geo_build_base(ctx, low);
    if (base == NULL) {
        hlv_conf_log_error(HLV_LOG_ALERT, cf, 0,
                           "binary geo range base \"%s\" not built",
                           name.data);
        // A base that cannot be made or written is just logged; the load goes on with the ranges
        // already in memory.
        return;
    }

    hlv_memzero(&file, sizeof(hlv_file_t));
    file.name.data = tmp;
    file.name.len = hlv_strlen(tmp);
    file.log = cf->log;

    /* left by a load that died; a link there is removed, not followed */
    (void) hlv_delete_file(tmp);

    // O_EXCL refuses any existing name, even a dangling link, so the descriptor belongs to a file
    // made by this call.
    file.fd = open((const char *) tmp,
                   O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC,
                   HLV_FILE_DEFAULT_ACCESS);

    if (file.fd == HLV_INVALID_FILE) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                           hlv_open_file_n " \"%s\" failed", tmp);
        return;
    }

    if (hlv_write_file(&file, base, ctx->data_size, 0)
        != (ssize_t) ctx->data_size)
    {
        goto failed;
    }

    // Closing can still report a failed write, so it is checked before the new file may take the
    // old one's name.
    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_ALERT, cf, hlv_errno,
                           hlv_close_file_n " \"%s\" failed", tmp);
        // Marks the descriptor as finished, so the failure path does not close it a second time.
        file.fd = HLV_INVALID_FILE;
        goto failed;
    }

    file.fd = HLV_INVALID_FILE;

    // On POSIX systems a rename replaces the name in one step, so a reader opens either the old
    // base or the complete new one.
    if (hlv_rename_file(tmp, name.data) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                           hlv_rename_file_n " \"%s\" to \"%s\" failed",
                           tmp, name.data);
        goto failed;
    }

    return;

failed:

    if (file.fd != HLV_INVALID_FILE
        && hlv_close_file(file.fd) == HLV_FILE_ERROR)
    {
        hlv_conf_log_error(HLV_LOG_ALERT, cf, hlv_errno,
                           hlv_close_file_n " \"%s\" failed", tmp);
    }

    if (hlv_delete_file(tmp) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                           hlv_delete_file_n " \"%s\" failed", tmp);
    }
}


// Reads an included file, from its binary base if one fits and else as text, and keeps the
// counters that decide whether the block may write a base.
static char *
hlv_http_geo_include(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *name)
{
    char       *rv;
    hlv_str_t   file, bin;

    /* the words of this line go with the pool's reset by the file's lines */
    file.len = name->len;
    file.data = hlv_pnalloc_type<u_char>(ctx->temp_pool, name->len + 1);
    if (file.data == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memcpy(file.data, name->data, name->len);
    file.data[file.len] = '\0';

    // Relative names are taken from the configuration prefix. The full name lives in the temporary
    // pool, so it is still there when the base is written at the block's end.
    if (hlv_get_full_name(ctx->temp_pool, &cf->cycle->conf_prefix, &file)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // Bases hold ranges alone, so one is looked for only if "ranges" was seen before this line.
    if (ctx->ranges) {
        bin.len = file.len + sizeof(".bin") - 1;
        bin.data = hlv_pnalloc_type<u_char>(ctx->temp_pool, bin.len + 1);
        if (bin.data == NULL) {
            return HLV_CONF_ERROR;
        }

        hlv_sprintf(bin.data, "%V.bin%Z", &file);

        // HLV_OK has the ranges ready and the text is not opened; HLV_DECLINED falls through to
        // parsing it.
        switch (hlv_http_geo_include_binary_base(cf, ctx, &bin, &file)) {
        case HLV_OK:
            return HLV_CONF_OK;
        case HLV_ERROR:
            return HLV_CONF_ERROR;
        default:
            break;
        }
    }

    ctx->include_name = file;

    // Range lines before this file may split or be split by its ranges, so the result would not
    // belong to the file alone.
    if (ctx->outside_entries) {
        ctx->allow_binary_include = 0;
    }

    // Lines of the file come back through hlv_http_geo with the same context, and may include
    // further files.
    rv = hlv_conf_parse(cf, &file);

    ctx->includes++;
    // The lines just read belonged to the file; from here on the flag tells of lines that follow
    // it.
    ctx->outside_entries = 0;

    return rv;
}


// The list is created by the first "proxy" line, so a null list means that forwarded addresses are
// not considered at all.
static char *
hlv_http_geo_add_proxy(hlv_http_geo_conf_ctx_t *ctx, hlv_cidr_t *cidr)
{
    hlv_cidr_t  *c;

    if (ctx->proxies == NULL) {
        ctx->proxies = hlv_array_create_type<hlv_cidr_t>(ctx->pool, 4);
        if (ctx->proxies == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    c = hlv_array_push_type<hlv_cidr_t>(ctx->proxies);
    if (c == NULL) {
        return HLV_CONF_ERROR;
    }

    *c = *cidr;

    return HLV_CONF_OK;
}


// Sorts a line by its number of words and its first word; whatever is not a keyword here goes to
// the mode's own function.
static char *
hlv_http_geo_line(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_str_t *value)
{
    hlv_cidr_t  cidr;

    if (cf->args->nelts == 1) {

        if (hlv_strcmp(value[0].data, "ranges") == 0) {

            // The trees exist once a network line was read. Switching modes then would lose those
            // networks, since the run-time union holds one mode's data.
            if (ctx->tree || ctx->tree6) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "the \"ranges\" directive must be "
                                   "the first directive inside \"geo\" block");
                return HLV_CONF_ERROR;
            }

            ctx->ranges = 1;

            return HLV_CONF_OK;
        }

        if (hlv_strcmp(value[0].data, "proxy_recursive") == 0) {
            ctx->proxy_recursive = 1;
            return HLV_CONF_OK;
        }
    }

    if (cf->args->nelts != 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid number of the geo parameters");
        return HLV_CONF_ERROR;
    }

    if (hlv_strcmp(value[0].data, "include") == 0) {
        return hlv_http_geo_include(cf, ctx, &value[1]);
    }

    if (hlv_strcmp(value[0].data, "proxy") == 0) {
        if (hlv_http_geo_cidr_value(cf, &value[1], &cidr) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        return hlv_http_geo_add_proxy(ctx, &cidr);
    }

    // The mode is looked up per line, so "ranges" affects the lines after it.
    if (ctx->ranges) {
        return hlv_http_geo_range(cf, ctx, value);
    }

    return hlv_http_geo_cidr(cf, ctx, value);
}


// The handler for each line inside the block; the parse context arrives through cf->ctx.
static char *
hlv_http_geo(hlv_conf_t *cf, hlv_command_t *dummy, void *conf)
{
    char  *rv;

    (void) dummy;
    (void) conf;

    rv = hlv_http_geo_line(cf,
                           static_cast<hlv_http_geo_conf_ctx_t *>(cf->ctx),
                           hlv_array_elts<hlv_str_t>(cf->args));

    /* the line's words: a block of a million lines needs no more */
    hlv_reset_pool(cf->pool);

    return rv;
}


/* the blocks' ranges into the configuration, each ended by a null value */
static hlv_http_geo_range_t **
hlv_http_geo_copy_ranges(hlv_http_geo_conf_ctx_t *ctx)
{
    size_t                  len;
    hlv_uint_t              i;
    hlv_array_t            *a;
    hlv_http_geo_range_t  **low, *range;

    // Zeroed, so blocks without ranges stay null, which both the request handler and the base
    // writer test for.
    low = hlv_pcalloc_type<hlv_http_geo_range_t *>(ctx->pool, 0x10000);
    if (low == NULL) {
        return NULL;
    }

    for (i = 0; i < 0x10000; i++) {
        a = ctx->high[i];

        if (a == NULL || a->nelts == 0) {
            continue;
        }

        len = a->nelts * sizeof(hlv_http_geo_range_t);

        // One place more than there are ranges, for the end entry.
        range = hlv_palloc_type<hlv_http_geo_range_t>(ctx->pool,
                                                      a->nelts + 1);
        if (range == NULL) {
            return NULL;
        }

        hlv_memcpy(range, a->elts, len);
        hlv_memzero(&range[a->nelts], sizeof(hlv_http_geo_range_t));

        low[i] = range;

        // The base needs a null pointer of 8 bytes to end the list, though a whole zeroed entry of
        // 16 is used in memory.
        ctx->data_size += len + sizeof(void *);
    }

    return low;
}


// Settles the table requests will search: the loaded base's, a fresh copy of the lists, or null if
// there were neither.
static hlv_int_t
hlv_http_geo_finish_ranges(hlv_conf_t *cf, hlv_http_geo_conf_ctx_t *ctx,
    hlv_http_geo_ctx_t *geo)
{
    hlv_http_geo_range_t  **low;

    low = ctx->low;

    if (!ctx->binary_include && ctx->high) {
        low = hlv_http_geo_copy_ranges(ctx);
        if (low == NULL) {
            return HLV_ERROR;
        }

        // A base must stand for exactly one included file: no range lines before or after it, no
        // second or nested include, and at least 100001 range or delete lines.
        if (ctx->allow_binary_include
            && !ctx->outside_entries
            && ctx->entries > HLV_HTTP_GEO_BASE_MIN_ENTRIES
            && ctx->includes == 1)
        {
            hlv_http_geo_create_base(cf, ctx, low);
        }
    }

    geo->u.high.low = low;
    geo->u.high.default_value = ctx->default_value
                                ? ctx->default_value
                                : &hlv_http_variable_null_value;

    return HLV_OK;
}


// Makes the trees even for a block without networks, because the request handler searches them
// without a check.
static hlv_int_t
hlv_http_geo_finish_cidr(hlv_http_geo_conf_ctx_t *ctx,
    hlv_http_geo_ctx_t *geo)
{
    hlv_cidr_t  cidr;

    if (hlv_http_geo_trees(ctx) != HLV_OK) {
        return HLV_ERROR;
    }

    geo->u.trees.tree = ctx->tree;
    geo->u.trees.tree6 = ctx->tree6;

    /* a "default" line's value stays: HLV_BUSY */

    hlv_memzero(&cidr, sizeof(hlv_cidr_t));
    cidr.family = AF_INET;

    // A prefix of length 0 with the null value catches addresses no network covers. HLV_BUSY is
    // let through; only HLV_ERROR stops the load.
    if (hlv_http_geo_cidr_insert(ctx, &cidr, reinterpret_cast<uintptr_t>(
                                     &hlv_http_variable_null_value))
        == HLV_ERROR)
    {
        return HLV_ERROR;
    }

    cidr.family = AF_INET6;

    if (hlv_http_geo_cidr_insert(ctx, &cidr, reinterpret_cast<uintptr_t>(
                                     &hlv_http_variable_null_value))
        == HLV_ERROR)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Adds the variable, reads the block with a parser state of its own, then fills the run-time
// context for the mode the block turned out to have.
static char *
hlv_http_geo_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                     *rv;
    hlv_str_t                *value, name;
    hlv_conf_t                save;
    hlv_pool_t               *pool;
    hlv_http_variable_t      *var;
    hlv_http_geo_ctx_t       *geo;
    hlv_http_geo_conf_ctx_t   ctx;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Taken from the configuration's pool before cf->pool is switched, as requests use it through
    // var->data.
    geo = hlv_pcalloc_type<hlv_http_geo_ctx_t>(cf->pool);
    if (geo == NULL) {
        return HLV_CONF_ERROR;
    }

    if (cf->args->nelts == 3) {
        if (hlv_http_variable_arg(cf, &value[1], &name) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        geo->index = hlv_http_get_variable_index(cf, &name);
        if (geo->index == HLV_ERROR) {
            return HLV_CONF_ERROR;
        }

    } else {
        geo->index = -1;
    }

    // The last argument is the new variable, whether or not an address variable stands before it.
    var = hlv_http_add_variable_arg(cf, &value[cf->args->nelts - 1],
                                    HLV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return HLV_CONF_ERROR;
    }

    var->data = reinterpret_cast<uintptr_t>(geo);

    // Holds the words of one line at a time and is reset after each, so memory does not grow with
    // the length of the block.
    pool = hlv_create_pool(HLV_HASH_LARGE_ASIZE, cf->log);
    if (pool == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memzero(&ctx, sizeof(hlv_http_geo_conf_ctx_t));

    ctx.temp_pool = hlv_create_pool(HLV_HASH_LARGE_ASIZE, cf->log);
    if (ctx.temp_pool == NULL) {
        hlv_destroy_pool(pool);
        return HLV_CONF_ERROR;
    }

    // The tree's sentinel is a field of this context on the stack, so the context must not be
    // copied or moved while the tree is in use.
    hlv_rbtree_init(&ctx.rbtree, &ctx.sentinel, hlv_str_rbtree_insert_value);

    ctx.pool = cf->pool;
    ctx.data_size = HLV_HTTP_GEO_BASE_FIXED;
    ctx.allow_binary_include = 1;

    // The pool, context and handler are swapped for the inner lines. The whole state is put back
    // right after parsing, on failure too, so the code after the block sees its own.
    save = *cf;
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = hlv_http_geo;
    cf->handler_conf = conf;

    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != HLV_CONF_OK) {
        goto done;
    }

    geo->proxies = ctx.proxies;
    geo->proxy_recursive = ctx.proxy_recursive;

    // The handler can be chosen only now, because "ranges" is a line inside the block.
    if (ctx.ranges) {
        var->get_handler = hlv_http_geo_range_variable;

        if (hlv_http_geo_finish_ranges(cf, &ctx, geo) != HLV_OK) {
            rv = HLV_CONF_ERROR;
        }

    } else {
        var->get_handler = hlv_http_geo_cidr_variable;

        if (hlv_http_geo_finish_cidr(&ctx, geo) != HLV_OK) {
            rv = HLV_CONF_ERROR;
        }
    }

done:

    // Both pools can go, as the run-time context refers only to the configuration's pool and
    // static values.
    hlv_destroy_pool(ctx.temp_pool);
    hlv_destroy_pool(pool);

    return rv;
}
