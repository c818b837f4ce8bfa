/*
 * Feeds PROXY protocol headers, the text version 1 and the binary version 2, to the reader and
 * checks the bytes consumed, the addresses left on the connection and the text logged. A header
 * can be refused, accepted with addresses, or accepted without them, and the return value and
 * c.proxy_protocol together tell these apart. Both the connection and the captured log keep their
 * contents from one read to the next, so loops that depend on a fresh state clear them first. The
 * writer is tested on real loopback sockets, and its IPv4 output is passed back through the
 * reader.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlv_test_log.h"

namespace {

// Gives each test a zeroed connection with its own pool and a log whose text can be inspected. The
// pool is created with a pointer to the log, so it is destroyed in TearDown(), while tl still
// exists.
struct ProxyProtocol : ::testing::Test {
    hlv_test_log       tl;
    hlv_pool_t        *pool = nullptr;
    hlv_connection_t   c{};

    void SetUp() override
    {
        // Lets error messages into the captured text. With a stricter level, the checks for an
        // empty log would prove nothing.
        tl.log.log_level = HLV_LOG_INFO;
        pool = hlv_create_pool(1024, &tl.log);
        ASSERT_NE(pool, nullptr);
        c.pool = pool;
        c.log = &tl.log;
        // Zero is a valid descriptor number, and the TearDown() of the derived fixture closes
        // whatever is not negative.
        c.fd = -1;
    }

    void TearDown() override { hlv_destroy_pool(pool); }

    /* the number of bytes consumed, or -1 for a refused header */
    long read(std::string &in)
    {
        // Takes the caller's string by reference, not a copy, since expect() later compares
        // addresses against this same buffer.
        u_char  *buf = (u_char *) in.data();
        u_char  *p = hlv_proxy_protocol_read(&c, buf, buf + in.size());

        // The reader returns the position after the header, so the difference counts header bytes
        // only and leaves out a request that follows.
        return p ? p - buf : -1;
    }

    // Needs a parsed header: callers assert that c.proxy_protocol is not null first.
    std::string src() { return S(c.proxy_protocol->src_addr); }

    struct accepted {
        std::string  in;
        // Length of the header alone. Bytes of the request after it are not counted.
        long         used;
        const char  *src, *dst;
        // In host byte order, compared directly with the parsed ports.
        in_port_t    sport, dport;
    };

    // Checks one accepted header. A failed ASSERT in here leaves this helper but not the calling
    // test, so the loops go on to their next case.
    void expect(accepted &t)
    {
        // Without this a result left by the previous case could pass for this one.
        c.proxy_protocol = nullptr;

        EXPECT_EQ(read(t.in), t.used) << t.in;
        ASSERT_NE(c.proxy_protocol, nullptr) << t.in;
        EXPECT_EQ(src(), t.src);
        EXPECT_EQ(S(c.proxy_protocol->dst_addr), t.dst);
        EXPECT_EQ(c.proxy_protocol->src_port, t.sport);
        EXPECT_EQ(c.proxy_protocol->dst_port, t.dport);

        /* the texts are copies: the read buffer is reused for the request */
        EXPECT_FALSE(c.proxy_protocol->src_addr.data >= (u_char *) t.in.data()
                     && c.proxy_protocol->src_addr.data
                        < (u_char *) t.in.data() + t.in.size());
    }

    // Copies by length, as the text need not end in a zero byte.
    static std::string S(const hlv_str_t &s)
    {
        return std::string((const char *) s.data, s.len);
    }
};


// Builds a version 2 header: a 12-byte signature, four fixed bytes, then the body. The declared
// length is passed apart from the body so that a test can make the two disagree.
std::string
v2(u_char version_command, u_char family_transport, size_t declared,
    const std::string &body)
{
    // The explicit length is needed because the fifth byte is zero, where construction from a
    // plain C string would stop.
    std::string  h("\r\n\r\n\0\r\nQUIT\n", 12);

    // The high four bits are the version and the low four the command: 0x21 is version 2 with
    // command 1, and 0x20 is LOCAL.
    h += (char) version_command;
    // Family in the high four bits, transport in the low: 0x11 is IPv4 over a stream, 0x21 IPv6
    // over a stream, 0x12 IPv4 with datagrams.
    h += (char) family_transport;
    // High byte first, as in network order: 216 becomes 0x00 0xd8.
    h += (char) (declared >> 8);
    h += (char) (declared & 0xff);

    return h + body;
}


TEST_F(ProxyProtocol, Version1Addresses)
{
    // The first header is 39 bytes with its line end, and the request after it must stay unread.
    // The second shows that an address keeps the spelling it was sent with, capitals included, and
    // that 65535 and 0 are both valid ports.
    accepted  cases[] = {
        { "PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\nGET / HTTP/1.0\r\n", 39,
          "192.0.2.1", "192.0.2.2", 80, 443 },
        { "PROXY TCP6 2001:DB8::1 2001:db8::2 65535 0\r\n", 44,
          "2001:DB8::1", "2001:db8::2", 65535, 0 },
        /* the 4 or 6 is not matched against the addresses */
        { "PROXY TCP6 10.0.0.1 ::1 1 2\r\n", 29, "10.0.0.1", "::1", 1, 2 },
    };

    for (auto &t : cases) {
        expect(t);
    }

    EXPECT_EQ(tl.text, "");
}


TEST_F(ProxyProtocol, Version1Unknown)
{
    std::string  a = "PROXY UNKNOWN whatever 1 2 3\r\nGET /";
    std::string  b = "PROXY UNKNOWN\r\n";
    // A lone carriage return does not end the header: the search goes on to the full line end, so
    // all 21 bytes are consumed.
    std::string  d = "PROXY UNKNOWN\rstill\r\n";

    EXPECT_EQ(read(a), 30);
    EXPECT_EQ(read(b), 15);
    EXPECT_EQ(read(d), (long) d.size());
    // The header is accepted but names no addresses, so the connection is left without any.
    EXPECT_EQ(c.proxy_protocol, nullptr);
    EXPECT_EQ(tl.text, "");
}


// Covers ports out of range or not numeric, missing fields, doubled spaces, wrong line ends, names
// in the wrong case and input cut short. Each must leave no addresses behind and log the refused
// text.
TEST_F(ProxyProtocol, Version1Broken)
{
    const char  *cases[] = {
        "PROXY TCP4 192.0.2.1 192.0.2.2 80 65536\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2 80\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2 80 443\rX",
        "PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r",
        "PROXY TCP4 192.0.2.1 192.0.2.g 80 443\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2  443\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2 -1 443\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2 80 4x3\r\n",
        "PROXY TCP4 192.0.2.1 192.0.2.2 80 99999999999999999999\r\n",
        "PROXY TCP4 192.0.2.1",
        "PROXY TCP5 192.0.2.1 192.0.2.2 80 443\r\n",
        "PROXY TCP4\t192.0.2.1 192.0.2.2 80 443\r\n",
        "PROXY UDP4 192.0.2.1 192.0.2.2 80 443\r\n",
        "proxy TCP4 192.0.2.1 192.0.2.2 80 443\r\n",
        "PROXY UNKNOWN but no line end",
        "PROXY \r\n",
        "PROXY",
        "GET / HTTP/1.1\r\n\r\n",
        "",
    };

    for (const char *in : cases) {
        std::string  s = in;

        // Otherwise the message of an earlier case would satisfy the searches below.
        tl.text.clear();
        c.proxy_protocol = nullptr;

        EXPECT_EQ(read(s), -1) << in;
        EXPECT_EQ(c.proxy_protocol, nullptr) << in;
        EXPECT_NE(tl.text.find("[error]"), std::string::npos) << in;
        EXPECT_NE(tl.text.find("broken header: \""), std::string::npos) << in;
    }
}


TEST_F(ProxyProtocol, BrokenHeaderIsQuotedWholeAndEscaped)
{
    std::string  s = "PROXY TCP4 1.2.3.4 5.6.7.8 80 65536\r\n"
                     "GET /\"\\\x1b[2J\xff HTTP/1.1\r\n";

    EXPECT_EQ(read(s), -1);
    // The quote goes on past the first line end, through the whole buffer. Control bytes, the
    // double quote, the backslash and 0xff appear as \x and two hex digits, so the quoted text
    // cannot close its own quotes.
    EXPECT_NE(tl.text.find("broken header: \"PROXY TCP4 1.2.3.4 5.6.7.8 80 "
                           "65536\\x0d\\x0aGET /\\x22\\x5c\\x1b[2J\\xff "
                           "HTTP/1.1\\x0d\\x0a\""),
              std::string::npos)
        << tl.text;

    /* nothing the client sent ends the log line early */
    EXPECT_EQ(tl.text.find('\r'), std::string::npos);
    // find() gives the first newline, so this holds only when the one ending the message is also
    // the first.
    EXPECT_EQ(tl.text.find('\n'), tl.text.size() - 1);

    /* a long buffer is cut, not overrun, when the escapes fill the line */
    std::string  big(8192, '\n');

    tl.text.clear();
    // Each newline grows to four characters when escaped, so 8192 of them would need 32768.
    EXPECT_EQ(read(big), -1);
    EXPECT_NE(tl.text.find("broken header: \"\\x0a\\x0a"), std::string::npos);
    EXPECT_LE(tl.text.size(), (size_t) HLV_MAX_ERROR_STR + 1);
}


TEST_F(ProxyProtocol, Version2)
{
    // Two 4-byte addresses and two 2-byte ports, 12 bytes in all: 0x0050 is 80 and 0x01bb is 443.
    // The length is given because the block contains zero bytes.
    std::string  in4("\xc0\x00\x02\x01" "\xc0\x00\x02\x02" "\x00\x50\x01\xbb",
                     12);
    // Two 16-byte addresses and the ports 0xffff and 0, 36 bytes in all.
    std::string  in6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
                     "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02"
                     "\xff\xff\x00\x00", 36);
    // One extension: a type byte, a two-byte length of 1 and one byte of value.
    std::string  tlv("\x04\x00\x01" "X", 4);

    // The bytes used are the 16 fixed ones plus the declared length: 16 + 12 = 28, with the
    // extension 16 + 16 = 32, and for IPv6 16 + 36 = 52.
    accepted  cases[] = {
        { v2(0x21, 0x11, 12, in4) + "GET", 28, "192.0.2.1", "192.0.2.2", 80,
          443 },
        /* extensions after the block are skipped */
        { v2(0x21, 0x11, 16, in4 + tlv) + "GET", 32, "192.0.2.1",
          "192.0.2.2", 80, 443 },
        { v2(0x21, 0x21, 36, in6), 52, "2001:db8::1", "2001:db8::2", 65535,
          0 },
    };

    for (auto &t : cases) {
        expect(t);
    }

    EXPECT_EQ(tl.text, "");
}


// These headers are valid but carry no usable TCP address. The block must still be skipped by its
// declared length, 16 + 216 = 232 for the Unix-domain one, or its bytes would be taken for the
// start of the request.
TEST_F(ProxyProtocol, Version2WithoutAddresses)
{
    std::string  unix_block(216, 'u');

    struct {
        std::string  in;
        long         used;
    } cases[] = {
        /* LOCAL: the balancer's own connection, e.g. a health check */
        { v2(0x20, 0x00, 0, "") + "GET", 16 },
        { v2(0x20, 0x11, 12, std::string(12, 'x')), 28 },
        /* family 3 (Unix-domain) and an unspecified one */
        { v2(0x21, 0x31, 216, unix_block), 232 },
        { v2(0x21, 0x01, 0, ""), 16 },
        /* a datagram transport */
        { v2(0x21, 0x12, 12, std::string(12, 'x')), 28 },
        /* another command */
        { v2(0x2f, 0x11, 12, std::string(12, 'x')), 28 },
    };

    for (auto &t : cases) {
        EXPECT_EQ(read(t.in), t.used);
        EXPECT_EQ(c.proxy_protocol, nullptr);
    }

    EXPECT_EQ(tl.text, "");
}


TEST_F(ProxyProtocol, Version2Refused)
{
    // A block of the right size for IPv4, so that the version or the declared length is the sole
    // reason for a refusal.
    std::string  in4(12, '\1');

    struct {
        std::string  in;
        // Text that must be in the log. Empty means that nothing may be logged at all.
        const char  *message;
    } cases[] = {
        { v2(0x11, 0x11, 12, in4), "unknown PROXY protocol version: 1" },
        { v2(0x31, 0x11, 12, in4), "unknown PROXY protocol version: 3" },
        /* not waited for: the whole header must have come at once */
        { v2(0x21, 0x11, 13, in4), "header is too large" },
        { v2(0x21, 0x11, 0xffff, in4), "header is too large" },
        { v2(0x20, 0x00, 1, ""), "header is too large" },
        /* blocks too short for their family: refused without a word */
        { v2(0x21, 0x11, 8, in4.substr(0, 8)), "" },
        { v2(0x21, 0x21, 35, std::string(35, 'x')), "" },
        /* short of the fixed part, it is no version 2 header at all */
        { v2(0x21, 0x11, 12, "").substr(0, 15), "broken header: \"\\x0d\\x0a"
                                                "\\x0d\\x0a\\x00\\x0d\\x0aQUIT"
                                                "\\x0a!\\x11\\x00\"" },
    };

    for (auto &t : cases) {
        tl.text.clear();

        EXPECT_EQ(read(t.in), -1) << t.message;
        EXPECT_EQ(c.proxy_protocol, nullptr);

        // The empty message needs its own branch, because find("") succeeds on any text.
        if (*t.message) {
            EXPECT_NE(tl.text.find(std::string("[error]")), std::string::npos);
            EXPECT_NE(tl.text.find(t.message), std::string::npos) << tl.text;

        } else {
            EXPECT_EQ(tl.text, "");
        }
    }
}


/* a connected loopback TCP pair; `c` gets the accepted end */
struct ProxyProtocolWrite : ProxyProtocol {
    int             lfd = -1, cfd = -1;
    // Kept in the fixture because c.sockaddr points into it for as long as the test runs.
    hlv_sockaddr_t  peer{};

    // Leaves c.local_sockaddr null, so the writer has to find the local address itself.
    void connect_pair(int family, const char *addr)
    {
        hlv_sockaddr_t  sa{};
        socklen_t       len;

        // The port stays zero, which lets the system pick a free one. getsockname() then fills in
        // the chosen port for connect() to use.
        sa.sockaddr.sa_family = (sa_family_t) family;
        if (family == AF_INET) {
            inet_pton(AF_INET, addr, &sa.sockaddr_in.sin_addr);
            len = sizeof(struct sockaddr_in);
        } else {
            inet_pton(AF_INET6, addr, &sa.sockaddr_in6.sin6_addr);
            len = sizeof(struct sockaddr_in6);
        }

        lfd = socket(family, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(bind(lfd, &sa.sockaddr, len), 0) << strerror(errno);
        ASSERT_EQ(listen(lfd, 1), 0);
        ASSERT_EQ(getsockname(lfd, &sa.sockaddr, &len), 0);

        cfd = socket(family, SOCK_STREAM, 0);
        ASSERT_GE(cfd, 0);
        // Completes before accept() is called, since the listening queue holds the connection. One
        // thread can therefore play both ends.
        ASSERT_EQ(connect(cfd, &sa.sockaddr, len), 0);

        // accept() reads this as the size of the buffer and replaces it with the size of the
        // address, so it must be set first.
        c.socklen = sizeof(hlv_sockaddr_t);
        c.fd = accept(lfd, &peer.sockaddr, &c.socklen);
        ASSERT_GE(c.fd, 0);
        c.sockaddr = &peer.sockaddr;
    }

    void TearDown() override
    {
        for (int fd : { lfd, cfd, (int) c.fd }) {
            if (fd >= 0) {
                close(fd);
            }
        }

        // The override replaces the base method, and the pool would leak without this call.
        ProxyProtocol::TearDown();
    }

    // Offers the writer exactly room bytes and returns what it wrote. "null" stands for a refusal
    // and can't be confused with a header, which begins with PROXY.
    std::string write(size_t room)
    {
        std::vector<u_char>  buf(room);
        u_char              *p;

        p = hlv_proxy_protocol_write(&c, buf.data(), buf.data() + room);

        return p ? std::string((char *) buf.data(), p - buf.data()) : "null";
    }
};


TEST_F(ProxyProtocolWrite, Inet)
{
    connect_pair(AF_INET, "127.0.0.1");

    // The writer asks for 107 bytes whatever the addresses are. This header takes at most 44, yet
    // 106 bytes are refused.
    EXPECT_EQ(write(106), "null");

    std::string  got = write(107);

    /* the local address was looked up with getsockname() */
    ASSERT_NE(c.local_sockaddr, nullptr);
    // The client end is the source and the accepted end the destination. The peer's port is raw
    // from the socket address and needs ntohs().
    std::string  want = "PROXY TCP4 127.0.0.1 127.0.0.1 "
           + std::to_string(ntohs(peer.sockaddr_in.sin_port)) + " "
           + std::to_string(hlv_inet_get_port(c.local_sockaddr)) + "\r\n";
    EXPECT_EQ(got, want);

    /* what is written reads back */
    c.proxy_protocol = nullptr;
    EXPECT_EQ(read(got), (long) got.size());
    ASSERT_NE(c.proxy_protocol, nullptr);
    EXPECT_EQ(src(), "127.0.0.1");
    EXPECT_EQ(c.proxy_protocol->src_port, ntohs(peer.sockaddr_in.sin_port));
    EXPECT_EQ(c.proxy_protocol->dst_port,
              hlv_inet_get_port(c.local_sockaddr));
}


TEST_F(ProxyProtocolWrite, Inet6)
{
    // Tries to bind the IPv6 loopback first, so that a machine without it skips the test instead
    // of failing in connect_pair().
    int  fd = socket(AF_INET6, SOCK_STREAM, 0);
    hlv_sockaddr_t  sa{};

    sa.sockaddr_in6.sin6_family = AF_INET6;
    sa.sockaddr_in6.sin6_addr = in6addr_loopback;
    bool  have = fd >= 0
                 && bind(fd, &sa.sockaddr, sizeof(struct sockaddr_in6)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!have) {
        GTEST_SKIP() << "no IPv6 loopback";
    }

    connect_pair(AF_INET6, "::1");

    // Must come before the comparison: the expected text reads c.local_sockaddr, which this call
    // fills in.
    std::string  got = write(107);

    EXPECT_EQ(got, "PROXY TCP6 ::1 ::1 "
                   + std::to_string(ntohs(peer.sockaddr_in6.sin6_port)) + " "
                   + std::to_string(hlv_inet_get_port(c.local_sockaddr))
                   + "\r\n");
}


TEST_F(ProxyProtocolWrite, OtherFamilyIsUnknown)
{
    int             sv[2];
    hlv_sockaddr_t  local{};

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Both ends go into the fixture's fields so that TearDown() closes them.
    cfd = sv[1];
    c.fd = sv[0];
    peer.sockaddr.sa_family = AF_UNIX;
    c.sockaddr = &peer.sockaddr;
    c.socklen = sizeof(sa_family_t);
    local.sockaddr.sa_family = AF_UNIX;
    // Set by hand, with only the family filled in, as the family alone decides the output here.
    c.local_sockaddr = &local.sockaddr;
    c.local_socklen = sizeof(sa_family_t);

    EXPECT_EQ(write(107), "PROXY UNKNOWN\r\n");
    // The same 107-byte minimum holds although this header is just 15 bytes long.
    EXPECT_EQ(write(106), "null");
}

} // namespace
