/*
 * Loads a configuration that mentions the variable, looks up its index by name, then reads it
 * through that index for each combination of stream and TLS. Off a stream the value is empty, yet
 * still counts as found.
 */
#include <hlv_http_v2.h>

#include <gtest/gtest.h>
#include <string>

#include "hlv_test_http.h"


/* $http2 as a request on a stream, over TLS or not, and off one see it */
TEST(HttpV2Module, Http2Variable)
{
    hlv_test_http  t;

    /* a value that names the variable gives it an index */
    ASSERT_EQ(t.load("http2_push /x$http2;\nserver { listen 127.0.0.1:1; }\n"),
              HLV_CONF_OK) << t.last();

    hlv_uint_t  index = 0, n = t.cmcf()->variables.nelts;
    auto       *vars = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    while (index < n && hlv_test_http::str(vars[index].name) != "http2") {
        index++;
    }

    // An index equal to n means the name was not met, and the reads below would use a wrong index.
    ASSERT_LT(index, n);

    hlv_connection_t          client{};
    hlv_http_v2_connection_t  h2c{};
    hlv_http_v2_stream_t      stream{};
    int                       tls;

    h2c.connection = &client;
    stream.connection = &h2c;

    struct { bool stream, tls; const char *value; } cases[] = {
        { false, false, "" },
        { false, true,  "" },
        { true,  false, "h2c" },
        { true,  true,  "h2" },
    };

    for (auto &c : cases) {
        // Asked for in each case, as the value is cacheable and could otherwise carry over.
        hlv_http_request_t  *r = t.request(0, "/");

        r->stream = c.stream ? &stream : NULL;
        // Only a non-null address is wanted; tls is a plain int and must not be read as an SSL
        // connection.
        client.ssl = c.tls ? reinterpret_cast<hlv_ssl_connection_t *>(&tls)
                           : NULL;
        r->connection->ssl = client.ssl;

        hlv_http_variable_value_t  *v = hlv_http_get_indexed_variable(r,
                                                                      index);

        ASSERT_NE(v, nullptr);
        EXPECT_FALSE(v->not_found);
        EXPECT_FALSE(v->no_cacheable);
        EXPECT_EQ(std::string((char *) v->data, v->len), c.value)
            << c.stream << c.tls;
    }
}
