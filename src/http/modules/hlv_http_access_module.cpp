/*
 * While the configuration is read, each allow or deny directive appends rules to its location's
 * lists, one list per address family. At run time the access phase handler picks the list by the
 * family of the client's socket address and walks it in configuration order. An allow rule gives
 * HLV_OK, a deny rule HLV_HTTP_FORBIDDEN, and HLV_DECLINED means that no rule here had a say. The
 * handler only reads the lists, which levels without rules of their own share with their parent.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * Requests allowed or denied by the client's address: the first rule of
 * the client's family that matches decides.
 */

typedef struct {
    // Both fields are in network byte order, as they are compared with sin_addr.s_addr directly.
    // addr must have no bits outside mask, or the rule could never match.
    in_addr_t                mask;
    in_addr_t                addr;
    hlv_uint_t               deny;      /* unsigned  deny:1; */
} hlv_http_access_rule_t;


typedef struct {
    struct in6_addr          addr;
    struct in6_addr          mask;
    hlv_uint_t               deny;      /* unsigned  deny:1; */
} hlv_http_access_rule6_t;


// A unix socket client has no address to compare, so a rule is nothing but its verdict.
typedef struct {
    hlv_uint_t               deny;      /* unsigned  deny:1; */
} hlv_http_access_rule_un_t;


/* each list stays null until a rule of its family is given */
typedef struct {
    hlv_array_t             *rules;     /* array of hlv_http_access_rule_t */
    hlv_array_t             *rules6;    /* array of hlv_http_access_rule6_t */
    hlv_array_t             *rules_un;  /* array of hlv_http_access_rule_un_t */
} hlv_http_access_loc_conf_t;


static hlv_int_t hlv_http_access_handler(hlv_http_request_t *r);
static hlv_int_t hlv_http_access_inet(hlv_http_request_t *r,
    hlv_http_access_loc_conf_t *alcf, in_addr_t addr);
static hlv_int_t hlv_http_access_inet6(hlv_http_request_t *r,
    hlv_http_access_loc_conf_t *alcf, const u_char *p);
static hlv_int_t hlv_http_access_found(hlv_http_request_t *r,
    hlv_uint_t deny);
static char *hlv_http_access_rule(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void *hlv_http_access_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_access_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_access_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_access_commands[] = {

    { .name = hlv_string("allow"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LMT_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_access_rule,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("deny"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LMT_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_access_rule,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_access_module_ctx = {
    .postconfiguration = hlv_http_access_init,
    .create_loc_conf = hlv_http_access_create_loc_conf,
    .merge_loc_conf = hlv_http_access_merge_loc_conf,
};


hlv_module_t  hlv_http_access_module = {
    .ctx = &hlv_http_access_module_ctx,
    .commands = hlv_http_access_commands,
    .type = HLV_HTTP_MODULE,
};


// A missing list means no rule was given for that family, and the request is left undecided
// instead of being refused.
static hlv_int_t
hlv_http_access_handler(hlv_http_request_t *r)
{
    struct sockaddr_in          *sin;
    struct sockaddr_in6         *sin6;
    hlv_http_access_loc_conf_t  *alcf;

    alcf = hlv_http_get_module_loc_conf<hlv_http_access_loc_conf_t>(
               r, hlv_http_access_module);

    switch (r->connection->sockaddr->sa_family) {

    case AF_INET:
        if (alcf->rules == NULL) {
            return HLV_DECLINED;
        }

        sin = reinterpret_cast<struct sockaddr_in *>(r->connection->sockaddr);
        return hlv_http_access_inet(r, alcf, sin->sin_addr.s_addr);

    case AF_INET6:
        sin6 = reinterpret_cast<struct sockaddr_in6 *>(
                   r->connection->sockaddr);

        /* a mapped IPv4 client is judged by the IPv4 rules when there are */
        if (alcf->rules && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            in_addr_t        addr;
            const u_char    *p = sin6->sin6_addr.s6_addr;

            // The last four of the 16 bytes hold the IPv4 address. hlv_get_be32 yields it in host
            // order, and htonl turns it back into the network order that the rules use.
            addr = htonl(hlv_get_be32(p + 12));

            return hlv_http_access_inet(r, alcf, addr);
        }

        // A mapped IPv4 client gets here only if there are no IPv4 rules. Once there is one, the
        // IPv6 rules are not tried for that client, even when no IPv4 rule matches.
        if (alcf->rules6 == NULL) {
            return HLV_DECLINED;
        }

        return hlv_http_access_inet6(r, alcf, sin6->sin6_addr.s6_addr);

    case AF_UNIX:
        if (alcf->rules_un == NULL || alcf->rules_un->nelts == 0) {
            return HLV_DECLINED;
        }

        // Every unix rule matches every unix client, so the first one decides and later ones have
        // no effect.
        return hlv_http_access_found(
                   r, hlv_array_elts<hlv_http_access_rule_un_t>(
                          alcf->rules_un)[0].deny);
    }

    return HLV_DECLINED;
}


static hlv_int_t
hlv_http_access_inet(hlv_http_request_t *r, hlv_http_access_loc_conf_t *alcf,
    in_addr_t addr)
{
    hlv_uint_t               i;
    hlv_http_access_rule_t  *rule;

    rule = hlv_array_elts<hlv_http_access_rule_t>(alcf->rules);

    for (i = 0; i < alcf->rules->nelts; i++) {
        // With a mask of 8 bits and a rule address starting with byte 10, a client starting with
        // 10 matches and one starting with 11 does not. A rule made from "all" has a zero mask and
        // address, so it matches any client.
        if ((addr & rule[i].mask) == rule[i].addr) {
            return hlv_http_access_found(r, rule[i].deny);
        }
    }

    return HLV_DECLINED;
}


static hlv_int_t
hlv_http_access_inet6(hlv_http_request_t *r, hlv_http_access_loc_conf_t *alcf,
    const u_char *p)
{
    hlv_uint_t                n, i;
    hlv_http_access_rule6_t  *rule6;

    rule6 = hlv_array_elts<hlv_http_access_rule6_t>(alcf->rules6);

    for (i = 0; i < alcf->rules6->nelts; i++) {
        for (n = 0; n < 16; n++) {
            // The masks work on bits within a byte too: client byte 0x2f under mask 0xf0 gives
            // 0x20, which equals a rule byte of 0x20.
            if ((p[n] & rule6[i].mask.s6_addr[n]) != rule6[i].addr.s6_addr[n]) {
                break;
            }
        }

        // n gets to 16 only if no byte differed; a break leaves it lower.
        if (n == 16) {
            return hlv_http_access_found(r, rule6[i].deny);
        }
    }

    return HLV_DECLINED;
}


// Turns the verdict of the matching rule into the result of the phase handler, for all three
// families.
static hlv_int_t
hlv_http_access_found(hlv_http_request_t *r, hlv_uint_t deny)
{
    if (!deny) {
        return HLV_OK;
    }

    /* under "satisfy any" the core logs it, if nothing else grants access */
    if (hlv_http_core_loc_conf(r)->satisfy == HLV_HTTP_SATISFY_ALL) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "access forbidden by rule");
    }

    return HLV_HTTP_FORBIDDEN;
}


/* the list of a family, made on its first rule */
template <typename T>
static T *
hlv_http_access_push(hlv_conf_t *cf, hlv_array_t **list, hlv_uint_t n)
{
    if (*list == NULL) {
        *list = hlv_array_create_type<T>(cf->pool, n);
        if (*list == NULL) {
            return NULL;
        }
    }

    // n above is just the initial room, and the list grows past it. The caller has to fill in
    // every field of the new element and check for null.
    return hlv_array_push_type<T>(*list);
}


static char *
hlv_http_access_rule(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *alcf = static_cast<hlv_http_access_loc_conf_t *>(conf);

    hlv_int_t                   rc;
    hlv_uint_t                  all, deny;
    hlv_str_t                  *value;
    hlv_cidr_t                  cidr;
    hlv_http_access_rule_t     *rule;
    hlv_http_access_rule6_t    *rule6;
    hlv_http_access_rule_un_t  *rule_un;

    // The rules made from "all" take their mask and address from this zeroed cidr, and its zero
    // family keeps the address family tests below from matching by chance.
    hlv_memzero(&cidr, sizeof(hlv_cidr_t));

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // One handler serves both directives, so the first letter of the directive's name tells them
    // apart.
    deny = (value[0].data[0] == 'd') ? 1 : 0;
    all = (value[1].len == 3 && hlv_strcmp(value[1].data, "all") == 0);

    if (!all) {

        // Only the bare word is accepted, with no socket path after it; anything else must parse
        // as an address or network.
        if (value[1].len == 5 && hlv_strcmp(value[1].data, "unix:") == 0) {
            cidr.family = AF_UNIX;

        } else {
            rc = hlv_ptocidr(&value[1], &cidr);

            if (rc == HLV_ERROR) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid parameter \"%V\"", &value[1]);
                return HLV_CONF_ERROR;
            }

            // This is only a warning, and the rule is still added.
            if (rc == HLV_DONE) {
                hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                                   "low address bits of %V are meaningless",
                                   &value[1]);
            }
        }
    }

    // The three blocks are independent, since "all" has to add a rule to each family. An IPv4
    // allow followed by "deny all" leaves two rules in rules and one each in rules6 and rules_un.
    if (cidr.family == AF_INET || all) {
        rule = hlv_http_access_push<hlv_http_access_rule_t>(cf, &alcf->rules,
                                                            4);
        if (rule == NULL) {
            return HLV_CONF_ERROR;
        }

        rule->mask = cidr.u.in.mask;
        rule->addr = cidr.u.in.addr;
        rule->deny = deny;
    }

    if (cidr.family == AF_INET6 || all) {
        rule6 = hlv_http_access_push<hlv_http_access_rule6_t>(
                    cf, &alcf->rules6, 4);
        if (rule6 == NULL) {
            return HLV_CONF_ERROR;
        }

        rule6->mask = cidr.u.in6.mask;
        rule6->addr = cidr.u.in6.addr;
        rule6->deny = deny;
    }

    if (cidr.family == AF_UNIX || all) {
        rule_un = hlv_http_access_push<hlv_http_access_rule_un_t>(
                      cf, &alcf->rules_un, 1);
        if (rule_un == NULL) {
            return HLV_CONF_ERROR;
        }

        rule_un->deny = deny;
    }

    (void) cmd;

    return HLV_CONF_OK;
}


// The lists must start out null, because both the merge and the handler read null as no rules
// given.
static void *
hlv_http_access_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_access_loc_conf_t>(cf->pool);
}


/* all or nothing: a level with a rule of any family keeps only its own */
static char *
hlv_http_access_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_access_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_access_loc_conf_t *>(child);

    (void) cf;

    // A location with a single IPv4 allow inside a server with "deny all" loses that deny for
    // every family: its rules6 stays null, so IPv6 clients are declined here, not forbidden. To
    // keep the deny, the location must repeat it.
    if (conf->rules == NULL && conf->rules6 == NULL
        && conf->rules_un == NULL)
    {
        // The pointers are copied, not the rules, so a rule pushed to the parent's list after this
        // would show up in the child as well.
        conf->rules = prev->rules;
        conf->rules6 = prev->rules6;
        conf->rules_un = prev->rules_un;
    }

    return HLV_CONF_OK;
}


// The handler is registered once for the whole http configuration, and locations without rules
// simply decline in it.
static hlv_int_t
hlv_http_access_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_ACCESS_PHASE,
                                      hlv_http_access_handler);
}
