/*
 * Declares the interface to the event code for UDP: a tree node that ties a connection to a
 * buffer, plus receive, tree insertion and close functions.
 */
#ifndef HLV_EVENT_UDP_H_INCLUDED_
#define HLV_EVENT_UDP_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_udp.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

struct hlv_udp_connection_s {
    /* As the first member, node has the same address as the whole structure. */
    hlv_rbtree_node_t   node;
    hlv_connection_t   *connection;
    hlv_buf_t          *buffer;
};


/* room for IP_PKTINFO or IPV6_PKTINFO */
#define HLV_UDP_CMSG_SIZE  40

void hlv_event_recvmsg(hlv_event_t *ev);
ssize_t hlv_udp_shared_recv(hlv_connection_t *c, u_char *buf, size_t size);
void hlv_udp_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
void hlv_delete_udp_connection(void *data);
void hlv_close_accepted_udp_connection(hlv_connection_t *c);

HLV_C_END

#endif /* HLV_EVENT_UDP_H_INCLUDED_ */
