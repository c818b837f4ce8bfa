#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


static hlv_int_t hlv_insert_udp_connection(hlv_connection_t *c);
static hlv_connection_t *hlv_lookup_udp_connection(hlv_listening_t *ls,
    struct sockaddr *sockaddr, socklen_t socklen,
    struct sockaddr *local_sockaddr, socklen_t local_socklen);


/* one datagram at a time: the handlers copy what they keep */
static u_char  buffer[65535];


void
hlv_event_recvmsg(hlv_event_t *ev)
{
    ssize_t            n;
    hlv_buf_t          buf;
    hlv_err_t          err;
    socklen_t          socklen, local_socklen;
    hlv_event_t       *rev;
    struct iovec       iov[1];
    struct msghdr      msg;
    hlv_sockaddr_t     sa, lsa;
    struct sockaddr   *sockaddr, *local_sockaddr;
    hlv_listening_t   *ls;
    hlv_event_conf_t  *ecf;
    hlv_connection_t  *c, *lc;
    struct cmsghdr    *cmsg;
    u_char             msg_control[HLV_UDP_CMSG_SIZE];

    static_assert(sizeof(msg_control)
                  >= CMSG_SPACE(sizeof(struct in6_pktinfo)),
                  "room for the packet info");

    ecf = hlv_event_accept_begin(ev);
    if (ecf == NULL) {
        return;
    }

    lc = (hlv_connection_t *) ev->data;
    ls = lc->listening;

    do {
        hlv_memzero(&msg, sizeof(struct msghdr));

        iov[0].iov_base = (void *) buffer;
        iov[0].iov_len = sizeof(buffer);

        msg.msg_name = &sa;
        msg.msg_namelen = sizeof(hlv_sockaddr_t);
        msg.msg_iov = iov;
        msg.msg_iovlen = 1;

        if (ls->wildcard) {
            msg.msg_control = &msg_control;
            msg.msg_controllen = sizeof(msg_control);

            hlv_memzero(&msg_control, sizeof(msg_control));
        }

        n = recvmsg(lc->fd, &msg, 0);

        if (n == -1) {
            err = hlv_socket_errno;

            if (err == HLV_EAGAIN) {
                return;
            }

            hlv_log_error(HLV_LOG_ALERT, ev->log, err, "recvmsg() failed");

            return;
        }

        if (msg.msg_flags & (MSG_TRUNC|MSG_CTRUNC)) {
            hlv_log_error(HLV_LOG_ALERT, ev->log, 0,
                          "recvmsg() truncated data");
            continue;
        }

        sockaddr = (struct sockaddr *) msg.msg_name;
        socklen = msg.msg_namelen;

        if (socklen > (socklen_t) sizeof(hlv_sockaddr_t)) {
            socklen = sizeof(hlv_sockaddr_t);
        }

        if (socklen == 0) {

            /* an unbound Unix-domain sender has no name */

            socklen = sizeof(struct sockaddr);
            hlv_memzero(&sa, sizeof(struct sockaddr));
            sa.sockaddr.sa_family = ls->sockaddr->sa_family;
        }

        local_sockaddr = ls->sockaddr;
        local_socklen = ls->socklen;

        if (ls->wildcard) {

            if (local_socklen > (socklen_t) sizeof(hlv_sockaddr_t)) {
                local_socklen = sizeof(hlv_sockaddr_t);
            }

            hlv_memcpy(&lsa, local_sockaddr, local_socklen);

            local_sockaddr = &lsa.sockaddr;

            for (cmsg = CMSG_FIRSTHDR(&msg);
                 cmsg != NULL;
                 cmsg = CMSG_NXTHDR(&msg, cmsg))
            {
                if (hlv_get_srcaddr_cmsg(cmsg, local_sockaddr) == HLV_OK) {
                    break;
                }
            }
        }

        c = hlv_lookup_udp_connection(ls, sockaddr, socklen, local_sockaddr,
                                      local_socklen);

        if (c) {

            hlv_memzero(&buf, sizeof(hlv_buf_t));

            buf.pos = buffer;
            buf.last = buffer + n;
            buf.start = buf.pos;
            buf.end = buffer + sizeof(buffer);

            rev = c->read;

            c->udp->buffer = &buf;

            rev->ready = 1;
            rev->active = 0;

            rev->handler(rev);

            if (c->udp) {
                c->udp->buffer = NULL;

                rev->ready = 0;
                rev->active = 1;
            }

            continue;
        }

        hlv_accept_disabled = (hlv_int_t) (hlv_cycle->connection_n / 8)
                              - (hlv_int_t) hlv_cycle->free_connection_n;

        c = hlv_get_connection(lc->fd, ev->log);
        if (c == NULL) {
            return;
        }

        c->shared = 1;
        c->type = SOCK_DGRAM;

        if (hlv_event_setup_accepted(c, ls, sockaddr, socklen) != HLV_OK) {
            hlv_close_accepted_udp_connection(c);
            return;
        }

        c->recv = hlv_udp_shared_recv;
        c->send = hlv_udp_send;
        c->send_chain = hlv_udp_send_chain;

        c->need_flush_buf = 1;

        if (local_sockaddr == &lsa.sockaddr) {
            local_sockaddr = (struct sockaddr *) hlv_palloc(c->pool,
                                                            local_socklen);
            if (local_sockaddr == NULL) {
                hlv_close_accepted_udp_connection(c);
                return;
            }

            hlv_memcpy(local_sockaddr, &lsa, local_socklen);
        }

        c->local_sockaddr = local_sockaddr;
        c->local_socklen = local_socklen;

        c->buffer = hlv_create_temp_buf(c->pool, (size_t) n);
        if (c->buffer == NULL) {
            hlv_close_accepted_udp_connection(c);
            return;
        }

        c->buffer->last = hlv_cpymem(c->buffer->last, buffer, n);

        c->read->active = 1;
        c->write->ready = 1;

        if (hlv_insert_udp_connection(c) != HLV_OK) {
            hlv_close_accepted_udp_connection(c);
            return;
        }

        c->log->data = NULL;
        c->log->handler = NULL;

        ls->handler(c);

    } while (ev->available);
}


void
hlv_close_accepted_udp_connection(hlv_connection_t *c)
{
    hlv_free_connection(c);

    c->fd = (hlv_socket_t) -1;

    if (c->pool) {
        hlv_destroy_pool(c->pool);
    }
}


ssize_t
hlv_udp_shared_recv(hlv_connection_t *c, u_char *buf, size_t size)
{
    ssize_t     n;
    hlv_buf_t  *b;

    if (c->udp == NULL || c->udp->buffer == NULL) {
        return HLV_AGAIN;
    }

    b = c->udp->buffer;

    n = hlv_min(b->last - b->pos, (ssize_t) size);

    hlv_memcpy(buf, b->pos, n);

    c->udp->buffer = NULL;

    c->read->ready = 0;
    c->read->active = 1;

    return n;
}


/* datagram clients of one socket: by address, then by local address */

static hlv_int_t
hlv_udp_cmp_clients(hlv_connection_t *c, struct sockaddr *sockaddr,
    socklen_t socklen, struct sockaddr *local_sockaddr,
    socklen_t local_socklen)
{
    hlv_int_t  rc;

    rc = hlv_cmp_sockaddr(sockaddr, socklen, c->sockaddr, c->socklen, 1);

    if (rc == HLV_OK && c->listening->wildcard) {
        rc = hlv_cmp_sockaddr(local_sockaddr, local_socklen,
                              c->local_sockaddr, c->local_socklen, 1);
    }

    return rc;
}


void
hlv_udp_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_connection_t      *c, *ct;
    hlv_rbtree_node_t    **p;
    hlv_udp_connection_t  *udp, *udpt;

    for ( ;; ) {

        if (node->key < temp->key) {

            p = &temp->left;

        } else if (node->key > temp->key) {

            p = &temp->right;

        } else { /* node->key == temp->key */

            udp = (hlv_udp_connection_t *) node;
            c = udp->connection;

            udpt = (hlv_udp_connection_t *) temp;
            ct = udpt->connection;

            p = (hlv_udp_cmp_clients(ct, c->sockaddr, c->socklen,
                                     c->local_sockaddr, c->local_socklen)
                 != HLV_OK)
                ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    hlv_rbt_red(node);
}


static uint32_t
hlv_udp_key(hlv_listening_t *ls, struct sockaddr *sockaddr, socklen_t socklen,
    struct sockaddr *local_sockaddr, socklen_t local_socklen)
{
    uint32_t  hash;

    hlv_crc32_init(hash);
    hlv_crc32_update(&hash, (u_char *) sockaddr, socklen);

    if (ls->wildcard) {
        hlv_crc32_update(&hash, (u_char *) local_sockaddr, local_socklen);
    }

    hlv_crc32_final(hash);

    return hash;
}


static hlv_int_t
hlv_insert_udp_connection(hlv_connection_t *c)
{
    hlv_pool_cleanup_t    *cln;
    hlv_udp_connection_t  *udp;

    if (c->udp) {
        return HLV_OK;
    }

    udp = hlv_pcalloc_type<hlv_udp_connection_t>(c->pool);
    if (udp == NULL) {
        return HLV_ERROR;
    }

    udp->connection = c;

    udp->node.key = hlv_udp_key(c->listening, c->sockaddr, c->socklen,
                                c->local_sockaddr, c->local_socklen);

    cln = hlv_pool_cleanup_add(c->pool, 0);
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->data = c;
    cln->handler = hlv_delete_udp_connection;

    hlv_rbtree_insert(&c->listening->rbtree, &udp->node);

    c->udp = udp;

    return HLV_OK;
}


void
hlv_delete_udp_connection(void *data)
{
    hlv_connection_t  *c = (hlv_connection_t *) data;

    if (c->udp == NULL) {
        return;
    }

    hlv_rbtree_delete(&c->listening->rbtree, &c->udp->node);

    c->udp = NULL;
}


static hlv_connection_t *
hlv_lookup_udp_connection(hlv_listening_t *ls, struct sockaddr *sockaddr,
    socklen_t socklen, struct sockaddr *local_sockaddr,
    socklen_t local_socklen)
{
    uint32_t               hash;
    hlv_int_t              rc;
    hlv_connection_t      *c;
    hlv_rbtree_node_t     *node, *sentinel;
    hlv_udp_connection_t  *udp;

    if (sockaddr->sa_family == AF_UNIX) {
        struct sockaddr_un *saun = (struct sockaddr_un *) sockaddr;

        if (socklen <= (socklen_t) offsetof(struct sockaddr_un, sun_path)
            || saun->sun_path[0] == '\0')
        {
            /* an unbound client: every datagram is a new one */
            return NULL;
        }
    }

    node = ls->rbtree.root;
    sentinel = ls->rbtree.sentinel;

    hash = hlv_udp_key(ls, sockaddr, socklen, local_sockaddr, local_socklen);

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        /* hash == node->key */

        udp = (hlv_udp_connection_t *) node;

        c = udp->connection;

        rc = hlv_udp_cmp_clients(c, sockaddr, socklen, local_sockaddr,
                                 local_socklen);

        if (rc == HLV_OK) {
            return c;
        }

        node = node->left;
    }

    return NULL;
}
