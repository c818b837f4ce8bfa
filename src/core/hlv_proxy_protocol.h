#ifndef HLV_PROXY_PROTOCOL_H_INCLUDED_
#define HLV_PROXY_PROTOCOL_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_proxy_protocol.h>"
#include <the build stops at the error above>
#endif

/* the longest version 1 header: two full IPv6 addresses and two ports */
#define HLV_PROXY_PROTOCOL_MAX_HEADER  107

HLV_C_BEGIN

/* the client's own connection to the balancer, as the header announced it */
struct hlv_proxy_protocol_s {
    hlv_str_t   src_addr;
    hlv_str_t   dst_addr;
    in_port_t   src_port;
    in_port_t   dst_port;
};

u_char *hlv_proxy_protocol_read(hlv_connection_t *c, u_char *buf,
    u_char *last);
u_char *hlv_proxy_protocol_write(hlv_connection_t *c, u_char *buf,
    u_char *last);

HLV_C_END

#endif /* HLV_PROXY_PROTOCOL_H_INCLUDED_ */
