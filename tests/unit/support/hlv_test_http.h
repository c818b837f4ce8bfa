/*
 * Wraps a configuration body in an http block, parses it into the inherited cycle, and builds
 * requests that point at one of the parsed servers. The accessors walk from the cycle's conf_ctx
 * down to the main, server and location configurations, so load() has to succeed before they or
 * request() are used. Connections, requests and their lists come from the fixture's pool. Once a
 * lookup has run on a request, location() turns its current location into a short string to
 * compare.
 */
#ifndef HLV_TEST_HTTP_H_INCLUDED_
#define HLV_TEST_HTTP_H_INCLUDED_

/*
 * An http block loaded by the real parser into a test cycle, and requests
 * made by hand against its servers: enough to drive the configuration and
 * the lookups without a connection.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_cycle.h"

#include <string>

struct hlv_test_http : hlv_test_cycle {
    std::string  hostname = "testhost";
    hlv_log_t    conn_log{};

    hlv_test_http()
    {
        EXPECT_EQ(hlv_array_init(&cycle->listening, pool, 10,
                                 sizeof(hlv_listening_t)), HLV_OK);
        cycle->hostname.len = hostname.size();
        /* Points into the hostname member without a copy, so that string must not change while the
           cycle is in use. */
        cycle->hostname.data = (u_char *) hostname.data();
        cycle->new_log = log;
        /* A copy by value: a request path that alters its connection's log settings leaves the
           fixture's log as it was. */
        conn_log = log;
    }

    /* the http block with this body; null on success */
    char *
    load(const std::string &body)
    {
        return parse("http {\n" + body + "}\n");
    }

    hlv_http_conf_ctx_t *
    ctx()
    {
        /* conf_ctx is indexed by the module's index, but the arrays inside the context by
           ctx_index, as in clcf_of(); the two are not interchangeable. */
        return reinterpret_cast<hlv_http_conf_ctx_t *>(
                   cycle->conf_ctx[hlv_http_module.index]);
    }

    hlv_http_core_main_conf_t *
    cmcf()
    {
        return hlv_http_conf_ctx_main_conf<hlv_http_core_main_conf_t>(
                   ctx(), hlv_http_core_module);
    }

    hlv_http_core_srv_conf_t *
    server(hlv_uint_t n)
    {
        /* n counts from 0 and is not checked against the number of servers. */
        return hlv_array_elts<hlv_http_core_srv_conf_t *>(
                   &cmcf()->servers)[n];
    }

    static hlv_http_core_loc_conf_t *
    clcf_of(void **loc_conf)
    {
        return static_cast<hlv_http_core_loc_conf_t *>(
                   loc_conf[hlv_http_core_module.ctx_index]);
    }

    hlv_http_core_loc_conf_t *
    server_clcf(hlv_uint_t n)
    {
        return clcf_of(server(n)->ctx->loc_conf);
    }

    /* a main request on server n, for the URI given */
    hlv_http_request_t *
    request(hlv_uint_t n, const std::string &uri)
    {
        auto  *c = hlv_pcalloc_type<hlv_connection_t>(pool);
        auto  *r = hlv_pcalloc_type<hlv_http_request_t>(pool);

        c->log = &conn_log;
        c->pool = pool;
        /* the request path looks at the connection's events (timers, a
         * body to discard) */
        c->read = hlv_pcalloc_type<hlv_event_t>(pool);
        c->write = hlv_pcalloc_type<hlv_event_t>(pool);
        c->read->data = c;
        c->write->data = c;
        c->read->log = c->log;
        c->write->log = c->log;

        r->connection = c;
        r->pool = pool;
        /* A request that is its own main is a main request, not a subrequest. */
        r->main = r;
        r->ctx = (void **) hlv_pcalloc(pool,
                                       sizeof(void *) * hlv_http_max_module);
        r->main_conf = server(n)->ctx->main_conf;
        r->srv_conf = server(n)->ctx->srv_conf;
        r->loc_conf = server(n)->ctx->loc_conf;
        r->valid_location = 1;
        r->method = HLV_HTTP_GET;
        r->http_version = HLV_HTTP_VERSION_11;
        /* -1 stands for "not known"; the 0 left by the zeroed allocation would read as an empty
           body or as the epoch. */
        r->headers_in.content_length_n = -1;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;

        EXPECT_EQ(hlv_list_init(&r->headers_in.headers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);
        EXPECT_EQ(hlv_list_init(&r->headers_out.headers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);

        /* The extra slot keeps the size above zero when there are no indexed variables. */
        r->variables = hlv_pcalloc_type<hlv_http_variable_value_t>(
                           pool, cmcf()->variables.nelts + 1);

        set_uri(r, uri);

        return r;
    }

    void
    set_uri(hlv_http_request_t *r, const std::string &uri)
    {
        r->uri.len = uri.size();
        /* The extra byte holds a final zero that uri.len does not count: "/a.b" has len 4 in 5
           bytes. */
        r->uri.data = (u_char *) hlv_pnalloc(pool, uri.size() + 1);
        memcpy(r->uri.data, uri.data(), uri.size());
        r->uri.data[uri.size()] = '\0';
        /* The extension is derived from r->uri, so it has to be worked out again after each
           change. */
        hlv_http_set_exten(r);
    }

    static std::string
    str(const hlv_str_t &s)
    {
        return std::string((const char *) s.data, s.len);
    }

    /* the name of the location a request ended in */
    static std::string
    location(hlv_http_request_t *r)
    {
        hlv_http_core_loc_conf_t  *clcf = hlv_http_core_loc_conf(r);
        std::string                name = str(clcf->name);

        /* An exact location /a gives "=/a", a regex one gets "~" in front, and any other keeps its
           plain name. */
        if (clcf->exact_match) {
            return "=" + name;
        }

        if (clcf->regex) {
            return "~" + name;
        }

        return name;
    }

    static hlv_table_elt_t *
    add_header(hlv_http_request_t *r, hlv_list_t *list, const char *key,
        const char *value)
    {
        auto  *h = static_cast<hlv_table_elt_t *>(hlv_list_push(list));

        /* Key and value are not copied, so both must outlive the request, as literals do.
           lowcase_key shares the key's bytes, so the key has to be passed in lower case. */
        h->hash = 1;
        h->key.len = strlen(key);
        h->key.data = (u_char *) key;
        h->value.len = strlen(value);
        h->value.data = (u_char *) value;
        h->lowcase_key = (u_char *) key;
        h->next = NULL;
        (void) r;

        return h;
    }
};

#endif /* HLV_TEST_HTTP_H_INCLUDED_ */
