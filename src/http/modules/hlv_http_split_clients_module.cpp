/*
 * Gives a variable one of several configured values in fixed proportions, chosen by a hash of a
 * key. While the configuration is read, hlv_conf_split_clients_block compiles the key, registers
 * the variable and parses the block with hlv_http_split_clients as the line handler, which appends
 * one part per line. hlv_http_split_clients_bounds then rewrites the shares as ascending bounds in
 * the same field; it must run once, after the last line. At request time
 * hlv_http_split_clients_variable reads the finished parts and changes nothing in them.
 */
#include <hlv_http.h>

/*
 * split_clients key $name { 10% a; 20.5% b; * c; }: the MurmurHash2 of the
 * key cuts the 32-bit hash space into consecutive slices of those shares,
 * so that one key always lands in the same one.
 */

typedef struct {
    /*
     * while parsing, the share in hundredths of a percent; after the block
     * the slice's exclusive upper bound; 0 is "*" and the share that makes
     * the total 100%: the rest of the hash space
     */
    uint32_t                    percent;
    // Ready-made result that the get handler copies whole; its data points at the word from the
    // configuration.
    hlv_http_variable_value_t   value;
} hlv_http_split_clients_part_t;


// One per block, allocated from the configuration pool and reached at request time through
// var->data.
typedef struct {
    hlv_http_complex_value_t    value;
    hlv_array_t                 parts;
} hlv_http_split_clients_ctx_t;


static char *hlv_conf_split_clients_block(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_split_clients(hlv_conf_t *cf, hlv_command_t *dummy,
    void *conf);


static hlv_command_t  hlv_http_split_clients_commands[] = {

    { .name = hlv_string("split_clients"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_TAKE2,
      .set = hlv_conf_split_clients_block,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_split_clients_module_ctx = {};


hlv_module_t  hlv_http_split_clients_module = {
    .ctx = &hlv_http_split_clients_module_ctx,
    .commands = hlv_http_split_clients_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_int_t
hlv_http_split_clients_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    auto  *ctx = reinterpret_cast<hlv_http_split_clients_ctx_t *>(data);

    uint32_t                        hash;
    hlv_str_t                       val;
    hlv_uint_t                      i;
    hlv_http_split_clients_part_t  *part;

    *v = hlv_http_variable_null_value;

    // A key that cannot be evaluated leaves the null value set above and is not reported as an
    // error.
    if (hlv_http_complex_value(r, &ctx->value, &val) != HLV_OK) {
        return HLV_OK;
    }

    hash = hlv_murmur_hash2(val.data, val.len);

    part = hlv_array_elts<hlv_http_split_clients_part_t>(&ctx->parts);

    for (i = 0; i < ctx->parts.nelts; i++) {

        // The first match wins, so the bounds must ascend. With 10% a; 20.5% b; * c; the bounds
        // are 429496729, 1309965024 and 0: a hash of 500000000 fails the first test and takes b.
        if (part[i].percent == 0 || hash < part[i].percent) {
            *v = part[i].value;
            return HLV_OK;
        }
    }

    // Reached when the shares total less than 100% and the hash is not below the last bound: the
    // null value stays.
    return HLV_OK;
}


/* shares in hundredths of a percent to the upper bounds of their slices */
static char *
hlv_http_split_clients_bounds(hlv_conf_t *cf,
    hlv_http_split_clients_ctx_t *ctx)
{
    uint32_t                        sum, last;
    hlv_uint_t                      i;
    hlv_http_split_clients_part_t  *part;

    sum = 0;
    last = 0;

    part = hlv_array_elts<hlv_http_split_clients_part_t>(&ctx->parts);

    for (i = 0; i < ctx->parts.nelts; i++) {
        // A * brings the sum to 10000, so a share after it goes over the limit and is refused.
        sum = part[i].percent ? sum + part[i].percent : 10000;

        if (sum > 10000) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "percent total is greater than 100%%");
            return HLV_CONF_ERROR;
        }

        if (part[i].percent == 0) {
            continue;
        }

        if (sum == 10000) {
            /* each share truncated on its own would leave the top unmapped */
            part[i].percent = 0;
            continue;
        }

        // The product needs 64 bits: 2050 * 0xffffffff / 10000 is 880468295, which is added to the
        // 429496729 of a 10% share before it.
        last += (uint32_t) (part[i].percent * (uint64_t) 0xffffffff / 10000);
        part[i].percent = last;
    }

    return HLV_CONF_OK;
}


static char *
hlv_conf_split_clients_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                              *rv;
    hlv_str_t                         *value;
    hlv_conf_t                         save;
    hlv_http_variable_t               *var;
    hlv_http_split_clients_ctx_t      *ctx;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;
    (void) conf;

    ctx = hlv_pcalloc_type<hlv_http_split_clients_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->value;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    var = hlv_http_add_variable_arg(cf, &value[2], HLV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return HLV_CONF_ERROR;
    }

    var->get_handler = hlv_http_split_clients_variable;
    var->data = reinterpret_cast<uintptr_t>(ctx);

    if (hlv_array_init_type<hlv_http_split_clients_part_t>(&ctx->parts,
                                                           cf->pool, 2)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The nested parse works on the same cf with its own handler and context; the saved copy is
    // put back before the result is looked at, so that a failure restores cf too.
    save = *cf;
    cf->ctx = ctx;
    cf->handler = hlv_http_split_clients;
    cf->handler_conf = conf;

    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != HLV_CONF_OK) {
        return rv;
    }

    return hlv_http_split_clients_bounds(cf, ctx);
}


static char *
hlv_http_split_clients(hlv_conf_t *cf, hlv_command_t *dummy, void *conf)
{
    auto  *ctx = static_cast<hlv_http_split_clients_ctx_t *>(cf->ctx);

    hlv_int_t                       n;
    hlv_str_t                      *value;
    hlv_http_split_clients_part_t  *part;

    (void) dummy;
    (void) conf;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts != 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid number of parameters");
        return HLV_CONF_ERROR;
    }

    part = hlv_array_push_type<hlv_http_split_clients_part_t>(&ctx->parts);
    if (part == NULL) {
        return HLV_CONF_ERROR;
    }

    if (value[0].len == 1 && value[0].data[0] == '*') {
        part->percent = 0;

    } else {
        if (value[0].len == 0 || value[0].data[value[0].len - 1] != '%') {
            goto invalid;
        }

        // Two decimals kept as an integer: 20.5 gives 2050. Zero is refused because it is the mark
        // for the rest of the hash space.
        n = hlv_atofp(value[0].data, value[0].len - 1, 2);
        if (n == HLV_ERROR || n == 0) {
            goto invalid;
        }

        /* above 100% is refused with the total; kept from wrapping here */
        part->percent = (uint32_t) hlv_min(n, 10001);
    }

    part->value.len = value[1].len;
    part->value.valid = 1;
    part->value.no_cacheable = 0;
    part->value.not_found = 0;
    part->value.data = value[1].data;

    return HLV_CONF_OK;

invalid:

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "invalid percent value \"%V\"", &value[0]);
    return HLV_CONF_ERROR;
}
