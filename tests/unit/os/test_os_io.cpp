/*
 * These tests drive the socket layer over real sockets: single and gathered receives, sends,
 * chains mixing memory with files, datagrams, address control messages, error levels and event
 * registration. SocketIo starts the event module and hands out a connection together with its peer
 * descriptor. Tests set the ready flags by hand, as an event would, then check the result, the
 * flags, the byte count in sent and what reached the peer. mem_chain, temp_file and head_and_file
 * own the memory and the files their chains point into, so they must outlive the calls.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include "hlv_test_event.h"

#include <poll.h>
#include <stddef.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct SocketIo : ::testing::Test {
    hlv_test_events  e{" worker_connections 16; "};
    // Peer descriptors that are still open and are closed in TearDown(). A test that closes its
    // peer early has to take it off this list, otherwise the number would be closed twice.
    std::vector<int>  fds;

    void SetUp() override
    {
        ASSERT_EQ(e.start(), HLV_OK);
        // The receive tests rely on epoll reporting a closed peer by itself. That is what lets a
        // short read end readiness without losing the end of the stream.
        ASSERT_TRUE(hlv_use_epoll_rdhup);
    }

    void TearDown() override
    {
        for (int fd : fds) {
            close(fd);
        }
    }

    hlv_connection_t *
    pair(int *peer, int type = SOCK_STREAM)
    {
        // The peer is remembered for closing; the connection's own descriptor belongs to e.
        hlv_connection_t  *c = e.pair(type, peer);
        fds.push_back(*peer);
        return c;
    }

    std::string
    drain(int fd)
    {
        std::string  s;
        char         buf[65536];
        ssize_t      n;

        // Goes on until read() returns 0 or -1, so the peer must be non-blocking. The tests over
        // TCP switch it first, since accept() returns a blocking socket.
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            s.append(buf, n);
        }

        return s;
    }

    /* exactly n bytes from a socket, waiting for them */
    std::string
    drain_exactly(int fd, size_t n)
    {
        std::string  s;
        char         buf[65536];

        while (s.size() < n) {
            // Waits up to five seconds for more data. On a timeout, an error or a closed peer the
            // string comes back short, and the caller's comparison fails instead of the test
            // hanging.
            struct pollfd  pfd = { fd, POLLIN, 0 };

            if (poll(&pfd, 1, 5000) != 1) {
                break;
            }

            // Asks for no more than is still missing, so bytes of a following response stay in the
            // socket.
            ssize_t  r = recv(fd, buf, std::min(sizeof(buf), n - s.size()),
                              0);
            if (r <= 0) {
                break;
            }

            s.append(buf, r);
        }

        return s;
    }

    /* a loopback TCP connection: the slot's end and the peer's */
    hlv_connection_t *
    tcp(int *peer)
    {
        // The port is left at 0, so the kernel picks a free one and getsockname() reads it back
        // for connect().
        int                 ls = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in  sin{};
        socklen_t           len = sizeof(sin);

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(ls, (struct sockaddr *) &sin, sizeof(sin)), 0);
        EXPECT_EQ(listen(ls, 1), 0);
        EXPECT_EQ(getsockname(ls, (struct sockaddr *) &sin, &len), 0);

        int  s = socket(AF_INET, SOCK_STREAM, 0);
        // The listen queue completes the handshake by itself, so connect() returns before accept()
        // is called and one thread can do both.
        EXPECT_EQ(connect(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
        *peer = accept(ls, NULL, NULL);
        close(ls);
        fds.push_back(*peer);

        // Only after connect(), which would otherwise return at once with the connection still in
        // progress.
        EXPECT_EQ(hlv_nonblocking(s), 0);
        return e.connection(s);
    }
};

// Reads an integer option. v stays -1 when the call fails, which neither 0 nor 1 expected by the
// tests will match.
int
sockopt(int fd, int level, int name)
{
    int        v = -1;
    socklen_t  len = sizeof(v);

    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST_F(SocketIo, ReceiveBookkeeping)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    u_char             buf[64];

    ASSERT_EQ(write(peer, "0123456789abcde", 15), 15);

    /* a read that fills the buffer while the amount is unknown asks how much is left */
    c->read->ready = 1;
    c->read->available = -1;
    // 10 of the 15 bytes fill the buffer. available was -1, unknown, so the remaining 5 are asked
    // for and readiness stays.
    EXPECT_EQ(c->recv(c, buf, 10), 10);
    EXPECT_EQ(c->read->available, 5);
    EXPECT_TRUE(c->read->ready);

    /* a short read with the peer still there ends readiness at once */
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 5);
    EXPECT_FALSE(c->read->ready);
    EXPECT_EQ(c->read->available, 0);

    /* ... and the next call makes no system call even though data came */
    ASSERT_EQ(write(peer, "more", 4), 4);
    c->read->ready = 1;
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), HLV_AGAIN);
    EXPECT_FALSE(c->read->ready);

    /* the peer closed (reported by epoll): short reads keep ready */
    close(peer);
    // The fixture must not close this descriptor again, since its number may have been reused.
    fds.pop_back();
    c->read->ready = 1;
    // Set by hand in place of the epoll report. With the end still to be read, the short read of 4
    // must leave ready on, or the 0 that follows would not be collected.
    c->read->pending_eof = 1;
    c->read->available = -1;
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 4);
    EXPECT_TRUE(c->read->ready);
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(c->read->eof);
    EXPECT_FALSE(c->read->ready);
}

TEST_F(SocketIo, ReadvChainGathersTheFreeSpace)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    u_char             a[4], b[8], z[3];
    hlv_buf_t          ba{}, bb{}, bz{};
    hlv_chain_t        cb{&bb, NULL}, ca{&ba, &cb}, cz{&bz, NULL};

    // Receiving fills the space from last to end, so empty buffers offer 4 and 8 bytes, 12
    // together.
    ba.start = ba.pos = ba.last = a; ba.end = a + sizeof(a);
    bb.start = bb.pos = bb.last = b; bb.end = b + sizeof(b);

    ASSERT_EQ(write(peer, "abcdefghij", 10), 10);

    c->read->ready = 1;
    c->read->available = -1;

    /* a limit cuts what is offered */
    EXPECT_EQ(c->recv_chain(c, &ca, 6), 6);
    // 6 of the 10 bytes were allowed: 4 fill the first buffer and 2 go into the second, which
    // still had room.
    EXPECT_EQ(std::string((char *) a, 4) + std::string((char *) b, 2),
              "abcdef");

    /* what is left is a short read: readiness ends */
    bz.start = bz.pos = bz.last = z; bz.end = z + sizeof(z);
    c->read->available = -1;
    // A limit of 0 means none. The three bytes offered are filled out of the four still queued.
    EXPECT_EQ(c->recv_chain(c, &cz, 0), 3);
    EXPECT_TRUE(c->read->ready);             /* filled: 1 more is queued */
    EXPECT_EQ(c->read->available, 1);

    close(peer);
    fds.pop_back();
    c->read->pending_eof = 1;
    // The last queued byte comes first. Since the end is known to follow, readiness survives this
    // short read and the next call returns the 0.
    EXPECT_EQ(c->recv_chain(c, &ca, 0), 1);
    EXPECT_EQ(c->recv_chain(c, &ca, 0), 0);
    EXPECT_TRUE(c->read->eof);
}

TEST_F(SocketIo, EmptyDatagramIsNotTheEndOfStream)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer, SOCK_DGRAM);
    u_char             buf[16];

    ASSERT_EQ(send(peer, "", 0, 0), 0);
    c->read->ready = 1;
    // A datagram may be empty, so 0 is a length here, while on a stream it would mean that the
    // peer has closed.
    EXPECT_EQ(hlv_udp_unix_recv(c, buf, sizeof(buf)), 0);
    EXPECT_FALSE(c->read->eof);
    EXPECT_TRUE(c->read->ready);

    EXPECT_EQ(hlv_udp_unix_recv(c, buf, sizeof(buf)), HLV_AGAIN);
    EXPECT_FALSE(c->read->ready);
}

TEST_F(SocketIo, SendBookkeeping)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    // 4 MB is more than the socket buffers are expected to take at once, which forces a partial
    // send.
    std::string        big(4 << 20, 'x');

    c->write->ready = 1;
    EXPECT_EQ(c->send(c, (u_char *) "hello", 5), 5);
    EXPECT_TRUE(c->write->ready);
    EXPECT_EQ(c->sent, 5);

    /* the kernel takes only part: ready ends, sent counts what went */
    ssize_t  n = c->send(c, (u_char *) big.data(), big.size());
    ASSERT_GT(n, 0);
    EXPECT_LT((size_t) n, big.size());
    EXPECT_FALSE(c->write->ready);
    EXPECT_EQ(c->sent, 5 + n);

    // A refused send must leave sent as it was, since the counter covers just the bytes the kernel
    // took.
    EXPECT_EQ(c->send(c, (u_char *) big.data(), big.size()), HLV_AGAIN);
    EXPECT_EQ(c->sent, 5 + n);

    close(peer);
    fds.pop_back();
    c->log_error = HLV_ERROR_INFO;
    // ready is still off here, and yet the call goes to the kernel and finds the closed peer. The
    // chain senders differ: they return at once in that state. 32 is EPIPE.
    EXPECT_EQ(c->send(c, (u_char *) "x", 1), HLV_ERROR);
    EXPECT_TRUE(c->write->error);
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_INFO);
    EXPECT_NE(e.t.last().find("send() failed (32: "), std::string::npos);
}

/* bufs of a chain, each in memory of its own */
struct mem_chain {
    std::vector<std::string>  data;
    std::vector<hlv_buf_t>    bufs;
    std::vector<hlv_chain_t>  links;

    // Builds n linked buffers of size bytes. Their letters run from A to Z and start again, so a
    // lost or swapped buffer changes the text.
    mem_chain(size_t n, size_t size)
    {
        for (size_t i = 0; i < n; i++) {
            data.push_back(std::string(size, (char) ('A' + i % 26)));
        }

        // Both vectors get their final size before addresses are taken, and data is complete by
        // now too. Short strings keep their bytes inside the string object, so a vector growing
        // later would move them and leave pos pointing at freed memory.
        bufs.resize(n);
        links.resize(n);

        for (size_t i = 0; i < n; i++) {
            hlv_buf_t  &b = bufs[i];
            b = {};
            b.start = b.pos = (u_char *) data[i].data();
            b.last = b.end = b.pos + size;
            b.temporary = 1;
            links[i].buf = &b;
            links[i].next = (i + 1 < n) ? &links[i + 1] : NULL;
        }
    }

    // The text the whole chain should deliver. It is built from data, so it does not change when a
    // sender advances pos.
    std::string all() const
    {
        std::string  s;
        for (auto &d : data) s += d;
        return s;
    }
};

TEST_F(SocketIo, MoreThan64BuffersGoInOneCall)
{
    /* and more than one call takes (IOV_MAX) in calls one after another */
    for (size_t n : { (size_t) 70, (size_t) IOV_MAX * 2 + 5 })
    for (auto send_chain : { hlv_writev_chain, hlv_linux_sendfile_chain }) {
        int                peer;
        hlv_connection_t  *c = pair(&peer);
        mem_chain          m(n, 10);

        c->write->ready = 1;
        // These are Unix sockets, where the TCP options for corking do not exist.
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;

        // A null result means that the whole chain went. With IOV_MAX at 1024 the larger case has
        // 2053 buffers, so at least three system calls are needed inside this one call.
        EXPECT_EQ(send_chain(c, &m.links[0], 0), nullptr);
        EXPECT_EQ(c->sent, (off_t) n * 10);
        EXPECT_TRUE(c->write->ready);
        EXPECT_EQ(drain(peer), m.all());

        for (auto &b : m.bufs) {
            // Senders report progress in the buffers themselves: pos moves up to last once a
            // buffer is sent.
            EXPECT_EQ(b.pos, b.last);
        }
    }
}

TEST_F(SocketIo, ChainSendersStopAtTheLimitAndAtAFullSocket)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    mem_chain          m(3, 100);

    c->write->ready = 1;
    // 150 bytes cover the first buffer and half of the second, so the second link is returned with
    // 50 bytes left. Stopping at a limit is not a full socket, and ready stays on.
    EXPECT_EQ(hlv_writev_chain(c, &m.links[0], 150), &m.links[1]);
    EXPECT_EQ(m.bufs[1].last - m.bufs[1].pos, 50);
    EXPECT_EQ(drain(peer), m.all().substr(0, 150));

    // 64 MB in all, more than the socket will hold without a reader.
    mem_chain  big(64, 1 << 20);

    hlv_chain_t  *rest = hlv_linux_sendfile_chain(c, &big.links[0], 0);
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest, HLV_CHAIN_ERROR);
    EXPECT_FALSE(c->write->ready);

    /* nothing more is tried while the write event is not ready */
    off_t  sent = c->sent;
    // The same link coming back with sent unchanged shows that a caller may repeat the call until
    // the next write event.
    EXPECT_EQ(hlv_linux_sendfile_chain(c, rest, 0), rest);
    EXPECT_EQ(c->sent, sent);

    /* the plain gathering writer clears the flag on a full socket too */
    drain(peer);
    // Draining the peer made room, but the flag does not follow by itself. The test sets it the
    // way a write event would.
    c->write->ready = 1;
    mem_chain  more(64, 1 << 20);

    rest = hlv_writev_chain(c, &more.links[0], 0);
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest, HLV_CHAIN_ERROR);
    EXPECT_FALSE(c->write->ready);

    sent = c->sent;
    EXPECT_EQ(hlv_writev_chain(c, rest, 0), rest);
    EXPECT_EQ(c->sent, sent);
}

struct temp_file {
    char        name[64];
    hlv_file_t  file{};

    // Creates the file and fills it. file.name points at the array in this same object, so a
    // temp_file must not be copied or moved; a copy would also close the descriptor and delete the
    // file a second time.
    explicit temp_file(const std::string &data)
    {
        // mkstemp() replaces the six X in place, so the name has to be a writable array.
        strcpy(name, "/tmp/hlv_os_io_XXXXXX");
        file.fd = mkstemp(name);
        EXPECT_EQ(write(file.fd, data.data(), data.size()),
                  (ssize_t) data.size());
        file.name.data = (u_char *) name;
        file.name.len = strlen(name);
    }

    ~temp_file() { close(file.fd); unlink(name); }
};

/* a response's chain: a header in memory, then the file from `from` on */
struct head_and_file {
    // A copy of its own, since hb points into it for as long as the chain is in use.
    std::string  head;
    temp_file    f;
    hlv_buf_t    hb{}, fb{};
    // The links hold addresses of members of the same object, so it has to stay where it was
    // built.
    hlv_chain_t  fl{&fb, NULL}, hl{&hb, &fl};

    head_and_file(const std::string &h, const std::string &body,
                  off_t from = 0)
        : head(h), f(body)
    {
        hb.pos = hb.start = (u_char *) head.data();
        hb.last = hb.end = hb.pos + head.size();
        hb.temporary = 1;
        fb.in_file = 1;
        fb.file = &f.file;
        fb.file_pos = from;
        // The end is a file offset and not a length. With from = 1000 and a body of 3000 bytes,
        // 2000 are sent.
        fb.file_last = body.size();
        // Marks the end of the response, after which no more data is to come.
        fb.last_buf = 1;
    }
};

TEST_F(SocketIo, HeaderAndFileOverTcpAreCorked)
{
    int                peer;
    hlv_connection_t  *c = tcp(&peer);
    std::string        body(100000, 'b');
    std::string        head = "HTTP/1.1 200 OK\r\n\r\n";
    head_and_file      r(head, body);

    // Turned on first, so the test can see that the cork turns it off and that the connection
    // remembers this as UNSET.
    ASSERT_EQ(hlv_tcp_nodelay(c), HLV_OK);
    EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_NODELAY), 1);

    c->write->ready = 1;
    EXPECT_EQ(hlv_linux_sendfile_chain(c, &r.hl, 0), nullptr);

    // The 100000 bytes go out while the socket is corked, and the sender leaves the cork in place.
    // Removing it is up to the caller, as hlv_tcp_push() does below.
    EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_SET);
    EXPECT_EQ(c->tcp_nodelay, (unsigned) HLV_TCP_NODELAY_UNSET);
    EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_CORK), 1);
    EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(c->sent, (off_t) (head.size() + body.size()));

    // Without this the kernel may hold back a last partial segment for a while, and the loop below
    // would wait for it.
    ASSERT_EQ(hlv_tcp_push(c->fd), 0);
    std::string  got;
    while (got.size() < head.size() + body.size()) {
        char     buf[65536];
        ssize_t  n = read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, head + body);
}

/*
 * A large file: the cork holds the header with the file's first bytes
 * only, then the socket is uncorked and the rest goes on as it is taken;
 * TCP_NODELAY comes back only where the cork had turned it off.
 */
TEST_F(SocketIo, LargeFileIsUncorkedAfterItsFirstBytes)
{
    for (bool nodelay : {true, false}) {
        int                peer;
        hlv_connection_t  *c = tcp(&peer);
        // drain() reads until nothing is left, which on a blocking socket would not return.
        ASSERT_EQ(hlv_nonblocking(peer), 0);
        std::string        body(1024 * 1024 + 123, 'L');
        std::string        head = "HTTP/1.1 200 OK\r\n\r\n";
        head_and_file      r(head, body);
        hlv_chain_t       *in = &r.hl;
        std::string        got;

        if (nodelay) {
            ASSERT_EQ(hlv_tcp_nodelay(c), HLV_OK);
        }

        c->write->ready = 1;
        in = hlv_linux_sendfile_chain(c, in, 0);
        ASSERT_NE(in, HLV_CHAIN_ERROR);

        EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_UNSET) << nodelay;
        EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_CORK), 0) << nodelay;
        // The option must end as it began: back on where the cork had removed it, and still off
        // where the connection had not asked for it.
        EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_NODELAY), nodelay ? 1 : 0);
        // More than the header and 128 KB, so the same call went on sending after the cork was
        // removed.
        EXPECT_GT(c->sent, (off_t) (head.size() + 128 * 1024));

        while (in) {
            // Waits for at least one byte before draining, so the loop does not spin while the
            // data is on its way. Each round makes room, sets ready as an event would and offers
            // the rest of the chain.
            got += drain_exactly(peer, 1);
            got += drain(peer);
            c->write->ready = 1;
            in = hlv_linux_sendfile_chain(c, in, 0);
            ASSERT_NE(in, HLV_CHAIN_ERROR);
        }

        /* not corked again for the rest */
        EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_CORK), 0);
        // The sender is finished, but the last bytes may still be in the sockets.
        got += drain_exactly(peer, head.size() + body.size() - got.size());
        EXPECT_EQ(got, head + body) << nodelay;
        EXPECT_EQ(c->sent, (off_t) (head.size() + body.size()));
    }
}

TEST_F(SocketIo, HeaderAndFileOverAUnixSocketAreNotCorked)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    std::string        body(3000, 'u');
    std::string        head = "head";
    head_and_file      r(head, body, 1000);

    /* as accepted Unix-domain connections are */
    c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
    c->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;

    c->write->ready = 1;
    EXPECT_EQ(hlv_linux_sendfile_chain(c, &r.hl, 0), nullptr);
    EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_DISABLED);
    // The file part starts at offset 1000, so 2000 of its 3000 bytes follow the header.
    EXPECT_EQ(drain(peer), head + body.substr(1000));
    // Setting a TCP option on a Unix socket would fail and leave a line in the log.
    EXPECT_EQ(e.t.lines.size(), 0u) << e.t.last();
}

/* the kernel's tcp_info goes on past the C library's, up to the segment
 * counters */
struct tcp_info_segs {
    // Has to come first, because the fields below continue the kernel's structure right behind it.
    struct tcp_info  base;
    uint64_t         pacing_rate, max_pacing_rate, bytes_acked,
                     bytes_received;
    uint32_t         segs_out, segs_in, notsent_bytes, min_rtt,
                     data_segs_in, data_segs_out;
};

// The four 64-bit and five 32-bit fields before it take 52 bytes, so this holds while the
// library's structure is 104 bytes long. If it ever grows, the build stops here instead of the
// test reading a wrong counter.
static_assert(offsetof(tcp_info_segs, data_segs_out) == 156,
              "the kernel's layout of tcp_info");

// Number of segments with data sent so far on the connection. Segments that only acknowledge are
// not counted, so two readings can be subtracted.
uint32_t
data_segs_out(int fd)
{
    tcp_info_segs  ti{};
    socklen_t      len = sizeof(ti);

    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
    // The kernel shortens len to what it knows, so a smaller value would mean that the counters
    // were not filled in.
    EXPECT_EQ(len, sizeof(ti));
    return ti.data_segs_out;
}

TEST_F(SocketIo, HeaderAndSmallFileLeaveAsOneSegmentWithoutACork)
{
    int                peer;
    hlv_connection_t  *c = tcp(&peer);
    std::string        body(1024, 's');
    std::string        head = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n";

    /* tcp_nopush off, as keep-alive connections run */
    ASSERT_EQ(hlv_tcp_nodelay(c), HLV_OK);
    c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;

    for (int i = 0; i < 3; i++) {
        head_and_file  r(head, body);
        // Read anew for each response, since the counter runs on for the life of the connection.
        uint32_t       before = data_segs_out(c->fd);

        c->write->ready = 1;
        EXPECT_EQ(hlv_linux_sendfile_chain(c, &r.hl, 0), nullptr);
        // The header of 41 bytes and the 1024 of the file fit in one segment on loopback. With
        // TCP_NODELAY on, a header passed to the kernel without word of more to come could leave
        // by itself, and the count below would be 2.
        EXPECT_TRUE(c->write->ready);

        /* pushed at once, with TCP_NODELAY, in one segment */
        EXPECT_EQ(data_segs_out(c->fd) - before, 1u) << "response " << i;
        // Emptied before the next round, so that each response starts on an idle connection.
        EXPECT_EQ(drain_exactly(peer, head.size() + body.size()),
                  head + body);
    }

    EXPECT_EQ(c->sent, (off_t) (3 * (head.size() + body.size())));
    EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_DISABLED);
    EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(sockopt(c->fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

/* headers and file ranges taken in pieces by a full socket, over TCP and
 * a Unix socket: every byte once, in order, and the counts exact */
TEST_F(SocketIo, HeadersAndFilesThroughAFullSocketKeepTheirCounts)
{
    std::string  body;

    // A period of 23 has no factor in common with the powers of two used for pages and buffers. A
    // piece sent twice or from a wrong offset breaks the sequence: a shift of 4096 moves it by 2
    // letters.
    for (int i = 0; i < 900000; i++) {
        body += (char) ('a' + i % 23);
    }

    temp_file  f(body);

    for (bool unix_socket : { false, true }) {
        int                peer;
        hlv_connection_t  *c = unix_socket ? pair(&peer) : tcp(&peer);
        int                small = 8192;

        // A small send buffer makes the sender stop many times, in the middle of headers as well
        // as of file ranges.
        ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small,
                             sizeof(small)), 0);
        ASSERT_EQ(hlv_nonblocking(peer), 0);
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;

        /* three headers of 100 KB, each before a third of the file */
        mem_chain    heads(3, 100000);
        hlv_buf_t    fbs[3]{};
        hlv_chain_t  fls[3]{};
        std::string  want;

        for (int i = 0; i < 3; i++) {
            fbs[i].in_file = 1;
            fbs[i].file = &f.file;
            fbs[i].file_pos = i * 300000;
            fbs[i].file_last = (i + 1) * 300000;
            // Relinks the chain so that headers and file ranges alternate. The total is 3 *
            // (100000 + 300000) = 1200000 bytes.
            heads.links[i].next = &fls[i];
            fls[i].buf = &fbs[i];
            fls[i].next = (i < 2) ? &heads.links[i + 1] : NULL;
            want += heads.data[i] + body.substr(i * 300000, 300000);
        }

        hlv_chain_t  *rest = &heads.links[0];
        std::string   got;
        int           stops = 0;

        while (rest) {
            struct pollfd  pfd[2] = { { c->fd, POLLOUT, 0 },
                                      { peer, POLLIN, 0 } };

            // Either the peer has data to read or the socket has room again. Five seconds with
            // neither means that the transfer is stuck.
            ASSERT_GT(poll(pfd, 2, 5000), 0);

            if (pfd[1].revents & POLLIN) {
                got += drain(peer);
            }

            // After draining alone there may not be enough room yet, so ready is set only when the
            // kernel reports the socket as writable.
            if (!(pfd[0].revents & POLLOUT)) {
                continue;
            }

            c->write->ready = 1;

            // The returned link is where the next call starts. Its buffer already holds the
            // advanced position, so nothing is sent twice.
            rest = hlv_linux_sendfile_chain(c, rest, 0);
            ASSERT_NE(rest, HLV_CHAIN_ERROR);

            if (rest) {
                /* the chain stops early only on a full socket */
                EXPECT_FALSE(c->write->ready);
                stops++;
            }
        }

        got += drain_exactly(peer, want.size() - got.size());

        // Makes sure that the run did exercise resuming. Without several stops the checks below
        // would prove little.
        EXPECT_GT(stops, 3) << unix_socket;
        EXPECT_EQ(c->sent, (off_t) want.size()) << unix_socket;
        EXPECT_TRUE(got == want) << unix_socket << " got " << got.size();
        EXPECT_EQ(e.t.lines.size(), 0u) << e.t.last();

        for (int i = 0; i < 3; i++) {
            // Memory buffers are finished when pos reaches last, file ranges when file_pos reaches
            // file_last.
            EXPECT_EQ(heads.bufs[i].pos, heads.bufs[i].last);
            EXPECT_EQ(fbs[i].file_pos, fbs[i].file_last);
        }
    }
}

TEST_F(SocketIo, AFileTruncatedUnderTheSenderIsAnError)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);
    temp_file          f(std::string(5000, 't'));
    hlv_buf_t          fb{};
    hlv_chain_t        fl{&fb, NULL};

    fb.in_file = 1;
    fb.file = &f.file;
    fb.file_pos = 0;
    fb.file_last = 5000;

    // The buffer still promises 5000 bytes, while the file now ends at 2000.
    ASSERT_EQ(ftruncate(f.file.fd, 2000), 0);

    c->write->ready = 1;
    EXPECT_EQ(hlv_linux_sendfile_chain(c, &fl, 0), HLV_CHAIN_ERROR);
    EXPECT_EQ(e.t.last(), std::string("sendfile() reported that \"")
                          + f.name + "\" was truncated at 2000");
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_ALERT);
    // What the file still had was delivered before the error. The position in the message is the
    // same 2000.
    EXPECT_EQ(drain(peer).size(), 2000u);
}

TEST_F(SocketIo, DatagramChainsAreSentAtFlushOrLastBuffers)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer, SOCK_DGRAM);
    mem_chain          m(3, 5);
    char               buf[64];

    c->write->ready = 1;

    /* no end marked: nothing goes */
    EXPECT_EQ(hlv_udp_unix_sendmsg_chain(c, &m.links[0], 0), &m.links[0]);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), MSG_DONTWAIT), -1);

    /* two datagrams: the first ends at a flush */
    m.bufs[1].flush = 1;
    m.bufs[2].last_buf = 1;
    // The flush on the second buffer ends a datagram of 5 + 5 bytes, and last_buf on the third
    // ends one of 5.
    EXPECT_EQ(hlv_udp_unix_sendmsg_chain(c, &m.links[0], 0), nullptr);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), MSG_DONTWAIT), 10);
    EXPECT_EQ(std::string(buf, 10), "AAAAABBBBB");
    EXPECT_EQ(recv(peer, buf, sizeof(buf), MSG_DONTWAIT), 5);

    /* an empty last buffer is an empty datagram */
    hlv_buf_t    last{};
    hlv_chain_t  ll{&last, NULL};
    last.last_buf = 1;
    EXPECT_EQ(hlv_udp_unix_sendmsg_chain(c, &ll, 0), nullptr);
    // 0 is a datagram of length zero. With nothing sent, recv() would return -1.
    EXPECT_EQ(recv(peer, buf, sizeof(buf), MSG_DONTWAIT), 0);
}

TEST_F(SocketIo, SourceAddressControlMessages)
{
    // The union gives the bytes the alignment a control message header needs. 64 bytes hold the
    // larger of the two messages, which takes 40.
    union {
        struct cmsghdr  align;
        u_char          buf[64];
    } u{};

    struct sockaddr_in   sin{};
    struct sockaddr_in6  sin6{};

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7f000002);

    // The result is the space used including padding, while cmsg_len leaves the padding out. A
    // 16-byte header with 12 bytes of data gives 28, rounded up to 32.
    EXPECT_EQ(hlv_set_srcaddr_cmsg(&u.align, (struct sockaddr *) &sin), 32u);
    EXPECT_EQ(u.align.cmsg_len, 28u);
    EXPECT_EQ(u.align.cmsg_type, IP_PKTINFO);

    /* what the kernel reports as the destination reads back the same */
    ((struct in_pktinfo *) CMSG_DATA(&u.align))->ipi_addr = sin.sin_addr;
    // ipi_addr was filled by hand because the kernel reports the destination of a received
    // datagram there, while another field selects the source when sending.
    struct sockaddr_in  got{};
    got.sin_family = AF_INET;
    EXPECT_EQ(hlv_get_srcaddr_cmsg(&u.align, (struct sockaddr *) &got),
              HLV_OK);
    EXPECT_EQ(got.sin_addr.s_addr, sin.sin_addr.s_addr);

    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // The IPv6 data is 20 bytes long: 16 + 20 = 36, rounded up to 40.
    EXPECT_EQ(hlv_set_srcaddr_cmsg(&u.align, (struct sockaddr *) &sin6), 40u);
    EXPECT_EQ(u.align.cmsg_len, 36u);

    /* a family mismatch is declined */
    EXPECT_EQ(hlv_get_srcaddr_cmsg(&u.align, (struct sockaddr *) &got),
              HLV_DECLINED);

    struct sockaddr_un  sun{};
    sun.sun_family = AF_UNIX;
    // Other families have no source address message, and 0 tells the caller that nothing was
    // added.
    EXPECT_EQ(hlv_set_srcaddr_cmsg(&u.align, (struct sockaddr *) &sun), 0u);
}

TEST_F(SocketIo, ErrorLevelsFollowTheConnectionsMode)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);

    // The level depends on the mode and the error together. EBADF is logged as an alert in both
    // modes tried, while a peer that went away (EPIPE) is at most an error, even under
    // HLV_ERROR_ALERT. An ignored reset returns 0 in place of -1 and logs nothing.
    struct {
        unsigned    mode;
        hlv_err_t   err;
        hlv_int_t   rc;
        hlv_uint_t  level;     /* 0: not logged */
    } cases[] = {
        { HLV_ERROR_IGNORE_ECONNRESET, ECONNRESET, 0, 0 },
        { HLV_ERROR_IGNORE_ECONNRESET, EPIPE, -1, HLV_LOG_INFO },
        { HLV_ERROR_INFO, EPIPE, -1, HLV_LOG_INFO },
        { HLV_ERROR_IGNORE_EINVAL, ETIMEDOUT, -1, HLV_LOG_INFO },
        { HLV_ERROR_ALERT, EPIPE, -1, HLV_LOG_ERR },
        { HLV_ERROR_ERR, EHOSTUNREACH, -1, HLV_LOG_ERR },
        { HLV_ERROR_INFO, 0, -1, HLV_LOG_INFO },
        { HLV_ERROR_INFO, EBADF, -1, HLV_LOG_ALERT },
        { HLV_ERROR_IGNORE_ECONNRESET, EBADF, -1, HLV_LOG_ALERT },
    };

    for (auto &tc : cases) {
        size_t  lines = e.t.lines.size();

        c->log_error = tc.mode;
        EXPECT_EQ(hlv_connection_error(c, tc.err, "op() failed"), tc.rc);

        if (tc.level == 0) {
            EXPECT_EQ(e.t.lines.size(), lines);
            continue;
        }

        // Exactly one line must be added, so the level checked next belongs to this case and not
        // to an earlier one.
        ASSERT_EQ(e.t.lines.size(), lines + 1);
        EXPECT_EQ(e.t.lines.back().level, tc.level) << tc.mode << " " << tc.err;
        EXPECT_EQ(e.t.last().substr(0, 11), "op() failed");
    }
}

TEST_F(SocketIo, ReadinessRegistersOnlyWhenNeeded)
{
    int                peer;
    hlv_connection_t  *c = pair(&peer);

    /* ready: nothing to register */
    c->read->ready = 1;
    // A socket known to be ready can be read at once, so registration waits until the data has run
    // out.
    EXPECT_EQ(hlv_handle_read_event(c->read, 0), HLV_OK);
    EXPECT_FALSE(c->read->active);

    c->read->ready = 0;
    EXPECT_EQ(hlv_handle_read_event(c->read, 0), HLV_OK);
    EXPECT_TRUE(c->read->active);

    /* registered once: a second call makes no kernel call (a bad fd proves it) */
    hlv_socket_t  fd = c->fd;
    // Any epoll call with this number fails. The read event passes because it is already active,
    // and the write event, not yet registered, fails and so proves that the number is indeed bad.
    c->fd = 1000000;
    EXPECT_EQ(hlv_handle_read_event(c->read, 0), HLV_OK);
    EXPECT_EQ(hlv_handle_write_event(c->write, 0), HLV_ERROR);
    // Put back before the next step, which needs the real socket, as does the cleanup.
    c->fd = fd;

    /* Linux refuses a send low-water mark: the failure passes through */
    EXPECT_EQ(hlv_handle_write_event(c->write, 4096), HLV_ERROR);
    EXPECT_EQ(e.t.last().substr(0, 30), "setsockopt(SO_SNDLOWAT) failed");
    EXPECT_FALSE(c->sndlowat);
    EXPECT_FALSE(c->write->active);

    // Without a low-water mark the option is not touched, and the registration that failed before
    // now succeeds.
    EXPECT_EQ(hlv_handle_write_event(c->write, 0), HLV_OK);
    EXPECT_TRUE(c->write->active);
}

} // namespace
