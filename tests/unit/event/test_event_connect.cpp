/*
 * Drives hlv_event_connect_peer() against real kernel sockets: loopback TCP, UDP and Unix-domain.
 * A test points the shared peer connection at an address with aim(), sets options such as type,
 * local or rcvbuf, connects, and then inspects the return code, the connection and the captured
 * log. When the connect is still in progress, settle() turns the event loop until the write event
 * is ready. Several tests compare the number of free connection slots before and after, so a slot
 * that is not given back shows up as a smaller count.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>

#include "hlv_test_event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* a listening loopback TCP socket on a free port, or a Unix-domain one */
int
listener(int family, hlv_sockaddr_t *sa, socklen_t *len,
         const std::string &path = "")
{
    // The caller owns the returned descriptor and has to close it.
    int  s = socket(family, SOCK_STREAM, 0);

    // Zeroing also leaves sin_port at 0, which makes bind() pick a free port in the TCP case.
    hlv_memzero(sa, sizeof(*sa));

    if (family == AF_UNIX) {
        sa->sockaddr_un.sun_family = AF_UNIX;
        // The extra byte is the terminating NUL, so path.size() + 1 bytes must fit into sun_path.
        memcpy(sa->sockaddr_un.sun_path, path.c_str(), path.size() + 1);
        *len = sizeof(struct sockaddr_un);

    } else {
        sa->sockaddr_in.sin_family = AF_INET;
        sa->sockaddr_in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *len = sizeof(struct sockaddr_in);
    }

    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_EQ(bind(s, &sa->sockaddr, *len), 0);
    // The kernel completes connections into this backlog by itself, so a single-threaded test can
    // connect first and call accept() afterwards.
    EXPECT_EQ(listen(s, 8), 0);

    if (family == AF_INET) {
        // Reads back the port the kernel chose; without this the caller would connect to port 0.
        EXPECT_EQ(getsockname(s, &sa->sockaddr, len), 0);
    }

    return s;
}

/* a loopback port nobody listens on */
void
refused(hlv_sockaddr_t *sa, socklen_t *len)
{
    // Binding proves that the port was free a moment ago, and closing the listener makes the
    // kernel refuse later connects to it.
    int  s = listener(AF_INET, sa, len);
    close(s);
}

void idle_handler(hlv_event_t *) {}

// Globals because the get callback is a plain function. They outlive a fixture, so SetUp() resets
// both.
hlv_int_t  get_result;
int        get_calls;

hlv_int_t
counted_get(hlv_peer_connection_t *pc, void *data)
{
    // With HLV_OK the call goes on to the real getter; any other value is handed back as the
    // balancer's final answer.
    get_calls++;
    return get_result == HLV_OK ? hlv_event_get_peer(pc, data) : get_result;
}

// The events member comes first, so it is destroyed last and the log that pc points to outlives
// pc.
struct Connect : ::testing::Test {
    hlv_test_events        e{" worker_connections 8; "};
    hlv_peer_connection_t  pc{};
    hlv_sockaddr_t         sa{};
    socklen_t              len = 0;
    hlv_str_t              name = hlv_string("peer");

    void SetUp() override
    {
        ASSERT_EQ(e.start(), HLV_OK);
        get_result = HLV_OK;
        get_calls = 0;
        pc.get = counted_get;
        pc.log = &e.t.log;
        pc.name = &name;
    }

    // Copies the address into the fixture, so pc.sockaddr does not depend on the caller's
    // variable. The length travels separately because it differs by address family.
    void aim(hlv_sockaddr_t *to, socklen_t l)
    {
        sa = *to;
        pc.sockaddr = &sa.sockaddr;
        pc.socklen = l;
    }

    /* waits for the write event of a connect in progress */
    void settle(hlv_int_t rc)
    {
        // pc.connection must be set here, so call this only after HLV_OK or HLV_AGAIN.
        pc.connection->read->handler = idle_handler;
        pc.connection->write->handler = idle_handler;

        // At most 50 turns of up to 100 ms, about five seconds. With HLV_OK the loop body does not
        // run at all.
        for (int i = 0; rc == HLV_AGAIN && !pc.connection->write->ready
                        && i < 50; i++)
        {
            (void) hlv_process_events(e.t.cycle, 100, HLV_UPDATE_TIME);
        }
    }

    hlv_uint_t free_slots() { return e.t.cycle->free_connection_n; }
};

}  // namespace


// Any answer but HLV_OK from the get callback ends the connect with that same code, before a
// connection slot is taken.
TEST_F(Connect, TheBalancerAnswersFirst)
{
    hlv_connection_t  cached{};
    hlv_uint_t        slots = free_slots();

    for (hlv_int_t rc : { HLV_DONE, HLV_BUSY, HLV_ERROR }) {
        get_result = rc;
        // With HLV_DONE the balancer supplies a ready connection, which must come back untouched;
        // only its address is compared.
        pc.connection = rc == HLV_DONE ? &cached : NULL;

        EXPECT_EQ(hlv_event_connect_peer(&pc), rc);
        EXPECT_EQ(pc.connection, rc == HLV_DONE ? &cached : nullptr);
    }

    // One call for each of the three codes, so a connect asks the balancer exactly once.
    EXPECT_EQ(get_calls, 3);
    EXPECT_EQ(free_slots(), slots);
}

TEST_F(Connect, ARefusedPortIsDeclinedAtErrAndLeavesNothingOpen)
{
    hlv_sockaddr_t  to;
    socklen_t       l;
    hlv_uint_t      slots = free_slots();

    refused(&to, &l);
    aim(&to, l);

    hlv_int_t  rc = hlv_event_connect_peer(&pc);

    if (rc == HLV_AGAIN) {
        /* the loopback may report the refusal only through the socket */
        settle(rc);
        int        err = 0;
        socklen_t  el = sizeof(err);
        // A refused connect also makes the socket writable, so only SO_ERROR tells failure from
        // success.
        ASSERT_EQ(getsockopt(pc.connection->fd, SOL_SOCKET, SO_ERROR, &err,
                             &el), 0);
        EXPECT_EQ(err, ECONNREFUSED);
        // After HLV_AGAIN the connection belongs to the caller; it must be closed before the slots
        // are counted below.
        hlv_close_connection(pc.connection);

    } else {
        EXPECT_EQ(rc, HLV_DECLINED);
        EXPECT_EQ(pc.connection, nullptr);
        ASSERT_EQ(e.count("connect() to peer failed (111: Connection refused)"),
                  1u);
        // A refusal is logged at err, while the permission error in the next test is logged at
        // crit.
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_ERR);
    }

    EXPECT_EQ(free_slots(), slots);
}

TEST_F(Connect, AForbiddenDatagramPeerIsDeclinedAtCrit)
{
    /* a broadcast address without SO_BROADCAST: connect() says EACCES */
    hlv_sockaddr_t  to{};
    to.sockaddr_in.sin_family = AF_INET;
    to.sockaddr_in.sin_port = htons(9);
    to.sockaddr_in.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    aim(&to, sizeof(struct sockaddr_in));
    // Connecting a datagram socket sends nothing, so the kernel's answer is immediate and no
    // settle() is needed.
    pc.type = SOCK_DGRAM;

    hlv_uint_t  slots = free_slots();

    EXPECT_EQ(hlv_event_connect_peer(&pc), HLV_DECLINED);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(e.count("connect() to peer failed (13: Permission denied)"), 1u);
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_CRIT);
    EXPECT_EQ(free_slots(), slots);
}

TEST_F(Connect, AStreamPeerGetsTheSocketOperationsAndItsOptions)
{
    hlv_sockaddr_t  to;
    socklen_t       l;
    int             ls = listener(AF_INET, &to, &l);

    aim(&to, l);
    pc.rcvbuf = 65536;
    pc.so_keepalive = 1;
    pc.log_error = HLV_ERROR_INFO;

    // Taken before the connect: if the counter reads 5 here, the connection gets number 5 and the
    // counter moves to 6.
    hlv_atomic_uint_t  number = *hlv_connection_counter;

    hlv_int_t  rc = hlv_event_connect_peer(&pc);
    // Loopback may finish the connect at once or report it as in progress; both are correct.
    ASSERT_TRUE(rc == HLV_OK || rc == HLV_AGAIN) << rc;

    hlv_connection_t  *c = pc.connection;
    ASSERT_NE(c, nullptr);
    settle(rc);
    EXPECT_TRUE(c->write->ready);

    EXPECT_EQ(c->number, number);
    EXPECT_EQ(*hlv_connection_counter, number + 1);
    EXPECT_EQ(c->recv_chain, hlv_io.recv_chain);
    EXPECT_EQ(c->send_chain, hlv_io.send_chain);
    EXPECT_TRUE(c->sendfile);
    EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_UNSET);
    EXPECT_EQ(c->log_error, (unsigned) HLV_ERROR_INFO);
    EXPECT_EQ(c->read->log, &e.t.log);
    EXPECT_TRUE(c->read->active);
    EXPECT_TRUE(c->write->active);
    EXPECT_TRUE(fcntl(c->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sockopt_int(c->fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    /* the kernel doubles what it is asked for */
    EXPECT_EQ(sockopt_int(c->fd, SOL_SOCKET, SO_RCVBUF), 2 * 65536);

    // The listener is blocking, but the settled connection already waits in its backlog.
    int  peer = accept(ls, NULL, NULL);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(c->send(c, (u_char *) "ping", 4), 4);
    char  buf[8];
    EXPECT_EQ(read(peer, buf, sizeof(buf)), 4);

    hlv_close_connection(c);
    close(peer);
    close(ls);
}

TEST_F(Connect, ALocalAddressOfPortZeroIsBoundWithoutAPort)
{
    hlv_sockaddr_t  to;
    socklen_t       l;
    int             ls = listener(AF_INET, &to, &l);

    hlv_sockaddr_t  local{};
    local.sockaddr_in.sin_family = AF_INET;
    local.sockaddr_in.sin_addr.s_addr = htonl(0x7f000002);  /* 127.0.0.2 */
    hlv_addr_t      addr = { &local.sockaddr, sizeof(struct sockaddr_in),
                             hlv_string("127.0.0.2") };

    aim(&to, l);
    pc.local = &addr;

    hlv_int_t  rc = hlv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == HLV_OK || rc == HLV_AGAIN) << rc;
    hlv_connection_t  *c = pc.connection;
    settle(rc);

    EXPECT_EQ(hlv_event_bind_no_port, 1u);
    // The option puts off choosing a source port until connect(), when the destination is known
    // too.
    EXPECT_EQ(sockopt_int(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT), 1);

    int                 peer = accept(ls, NULL, NULL);
    struct sockaddr_in  from;
    socklen_t           fl = sizeof(from);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(getpeername(peer, (struct sockaddr *) &from, &fl), 0);
    // The accepting side sees the source address, which proves that the bind took effect.
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7f000002u);

    hlv_close_connection(c);
    close(peer);
    close(ls);

    /* a local address nobody has: bind fails at crit, nothing stays open */
    local.sockaddr_in.sin_addr.s_addr = htonl(0xc0000201);  /* 192.0.2.1 */
    // addr still points at local, so the new address is already in place; only the name printed in
    // the log needs replacing.
    addr.name = hlv_string("192.0.2.1");
    hlv_uint_t  slots = free_slots();

    // HLV_ERROR, not the HLV_DECLINED of a refusing peer: the failure lies with the local address.
    EXPECT_EQ(hlv_event_connect_peer(&pc), HLV_ERROR);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(e.count("bind(192.0.2.1) failed (99: Cannot assign requested "
                      "address)"), 1u);
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_CRIT);
    EXPECT_EQ(free_slots(), slots);
}

TEST_F(Connect, ADatagramSocketOnAFixedLocalPortReusesTheAddress)
{
    /* two sockets bound to one local port: only SO_REUSEADDR allows it */
    hlv_sockaddr_t  to{};
    to.sockaddr_in.sin_family = AF_INET;
    to.sockaddr_in.sin_port = htons(9);
    to.sockaddr_in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int             probe = socket(AF_INET, SOCK_DGRAM, 0);
    hlv_sockaddr_t  local{};
    socklen_t       ll = sizeof(struct sockaddr_in);
    local.sockaddr_in.sin_family = AF_INET;
    local.sockaddr_in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname() then turns it into a fixed port number.
    ASSERT_EQ(bind(probe, &local.sockaddr, ll), 0);
    ASSERT_EQ(getsockname(probe, &local.sockaddr, &ll), 0);
    // The probe has no SO_REUSEADDR, so while it is open it would make both binds below fail.
    close(probe);

    hlv_addr_t  addr = { &local.sockaddr, ll, hlv_string("local") };

    aim(&to, sizeof(struct sockaddr_in));
    pc.type = SOCK_DGRAM;
    pc.local = &addr;

    hlv_connection_t  *c[2];

    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(hlv_event_connect_peer(&pc), HLV_OK);
        // Each connect overwrites pc.connection. The first one is kept open here, so the second
        // bind really meets an occupied port.
        c[i] = pc.connection;
        EXPECT_EQ(sockopt_int(c[i]->fd, SOL_SOCKET, SO_REUSEADDR), 1);
        // With a nonzero port there is no choice left to put off, so the option stays unset.
        EXPECT_EQ(sockopt_int(c[i]->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT),
                  0);
        EXPECT_EQ(c[i]->recv, hlv_io.udp_recv);
        EXPECT_EQ(c[i]->send_chain, hlv_io.udp_send_chain);
        EXPECT_TRUE(c[i]->need_flush_buf);
        EXPECT_TRUE(c[i]->write->ready);
    }

    hlv_close_connection(c[0]);
    hlv_close_connection(c[1]);
}

TEST_F(Connect, AUnixDomainPeerIsNeverCorked)
{
    std::string     path = e.t.prefix + "peer.sock";
    hlv_sockaddr_t  to;
    socklen_t       l;
    int             ls = listener(AF_UNIX, &to, &l, path);

    aim(&to, l);

    hlv_int_t  rc = hlv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == HLV_OK || rc == HLV_AGAIN) << rc;

    hlv_connection_t  *c = pc.connection;
    settle(rc);
    // Corking and TCP_NODELAY are TCP options; marking both as disabled keeps later code from
    // trying them on a Unix-domain socket.
    EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_DISABLED);
    EXPECT_EQ(c->tcp_nodelay, (unsigned) HLV_TCP_NODELAY_DISABLED);

    int  peer = accept(ls, NULL, NULL);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(write(peer, "pong", 4), 4);

    u_char  buf[8];
    // The socket is non-blocking, so recv() is called only after the read event is reported, or
    // after 20 turns of up to 100 ms.
    for (int i = 0; !c->read->ready && i < 20; i++) {
        (void) hlv_process_events(e.t.cycle, 100, HLV_UPDATE_TIME);
    }
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 4);

    hlv_close_connection(c);
    close(peer);
    close(ls);
}
