/*
 * Checks the library's address code: IPv4 and IPv6 text to bytes and back, socket addresses as
 * text, networks, comparison, and URL parsing with name resolution. Where python can judge, a test
 * hands its inputs to py_each(), which runs a short program over them and returns one answer line
 * per input, and both results are compared as text or hex. The URL tests are tables of url_case
 * rows instead, which check_url() runs through hlv_parse_url() and compares field by field. Tests
 * that allocate use the InetTest fixture, whose pool lives for one test, so nothing parsed into it
 * may be kept longer. Random inputs come from fixed seeds, so a failure shows up again on the next
 * run.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_python.h"

/*
 * Python's ipaddress (and socket.getaddrinfo) is the oracle where it
 * agrees with these parsers.  Where they differ on purpose:
 *
 * - dotted quads: leading zeros are decimal, an empty part counts as 0
 *   ("1..2.3" is 1.0.2.3), and 255.255.255.255 cannot be told from an
 *   error, so it is no address (nor a prefix); python refuses the first
 *   two and accepts the last (also as the tail of an IPv6 text).
 * - IPv6 text: one leading ':' is skipped (":1:2:3:4:5:6:7:8" is read),
 *   and an embedded dotted quad follows the rules above; python refuses.
 * - IPv6 output: ::ffff:a.b.c.d, ::a.b.c.d and ::x.y.z.w (seven zero
 *   groups, last group not 0x0001 and byte 14 not 0) keep a dotted tail;
 *   python 3.11 prints hexadecimal groups.
 */

namespace {

// Gives each test its own pool. The log has no file, and its level is HLV_LOG_EMERG so that the
// less severe messages of a refused text are not let through to it.
struct InetTest : ::testing::Test {
    hlv_log_t    log{};
    hlv_pool_t  *pool = nullptr;

    void SetUp() override
    {
        log.log_level = HLV_LOG_EMERG;
        pool = hlv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        // gtest calls TearDown() even when the ASSERT in SetUp() has failed, so the pool can still
        // be null here.
        if (pool) {
            hlv_destroy_pool(pool);
        }
    }
};

// Borrows the bytes of s and drops const for the library's u_char pointers. Nothing is copied, so
// s must outlive every use of the result, and the length has to be passed separately.
u_char *
U(const std::string &s)
{
    return (u_char *) s.data();
}

// Copies by length, because an hlv_str_t need not end in a NUL. The copy also stays valid when the
// structure it came from is changed later.
std::string
S(const hlv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// Reads the address byte by byte in memory order. An in_addr_t is kept in network order, so p[0]
// is the first part on a host of either endianness.
std::string
quad(in_addr_t a)
{
    u_char  *p = (u_char *) &a;

    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "."
           + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

/* the 16 bytes as hex, or "E" */
std::string
inet6(const std::string &text)
{
    u_char  a[16];

    // After a refusal the bytes in a are not looked at, since nothing says they were filled.
    if (hlv_inet6_addr(U(text), text.size(), a) != HLV_OK) {
        return "E";
    }

    return hlv_test_hex(std::string((char *) a, 16));
}

std::string
ntop6(const std::string &bytes)
{
    u_char  text[HLV_INET6_ADDRSTRLEN + 1];
    // The result is taken by the returned length n, so a refused conversion (n of 0) comes out as
    // an empty string.
    size_t  n = hlv_inet6_ntop(U(bytes), text, sizeof(text));

    return std::string((char *) text, n);
}


/*
 * Runs body (python, one statement a line) once per input with the bytes
 * in b and their text in t; it prints one line for each.
 */
std::vector<std::string>
py_each(const std::string &body, const std::vector<std::string> &in)
{
    std::vector<std::string>  lines;
    std::string               program =
        "import sys, ipaddress\n"
        "for l in sys.stdin:\n"
        "    b = bytes.fromhex(l.strip())\n"
        "    t = b.decode(\"latin-1\")\n";
    size_t                    start = 0, end;

    // Inputs travel as hex, one a line, so that empty texts, raw address bytes and even newlines
    // cannot upset the line count that ties answers to inputs.
    for (const std::string &s : in) {
        lines.push_back(hlv_test_hex(s));
    }

    // Indents each line of body by four blanks to put it inside the for loop; deeper python
    // indentation is kept, so a line with four blanks ends up with eight. Only lines ended by '\n'
    // are copied: text after the last newline would be dropped, so a body must end with one.
    while ((end = body.find('\n', start)) != std::string::npos) {
        program += "    " + body.substr(start, end - start + 1);
        start = end + 1;
    }

    std::vector<std::string>  out = hlv_test_python(program, lines);
    EXPECT_EQ(out.size(), in.size());
    // A wrong number of lines has been reported just above. The resize pads or cuts the answers so
    // that callers can index them by input without running past the end.
    out.resize(in.size());

    return out;
}


TEST(InetAddr, DottedQuads)
{
    struct {
        const char  *in;
        const char  *out;                    /* null: INADDR_NONE */
    } cases[] = {
        { "1.2.3.4", "1.2.3.4" },
        { "1..2.3", "1.0.2.3" },
        { "...", "0.0.0.0" },
        { "001.02.3.010", "1.2.3.10" },
        { "0.0.0.0", "0.0.0.0" },
        { "255.255.255.254", "255.255.255.254" },
        { "256.1.1.1", nullptr },
        { "1.2.3", nullptr },
        { "1.2.3.4.5", nullptr },
        { "1.2.3.4 ", nullptr },
        { "1.2.3.-4", nullptr },
        { "1.2.3.0x1", nullptr },
        { "1.2.3.1000", nullptr },
        { "", nullptr },
    };

    for (auto &c : cases) {
        // INADDR_NONE has all 32 bits set, which is why the highest address a row can expect as a
        // success is 255.255.255.254.
        in_addr_t  a = hlv_inet_addr((u_char *) c.in, strlen(c.in));

        if (c.out == nullptr) {
            EXPECT_EQ(a, INADDR_NONE) << c.in;
        } else {
            EXPECT_EQ(quad(a), c.out) << c.in;
        }
    }

    /* only len bytes are read */
    EXPECT_EQ(quad(hlv_inet_addr((u_char *) "10.0.0.1999", 8)), "10.0.0.1");
}


TEST(InetAddr, MatchesPython)
{
    std::mt19937              rnd(3);
    std::vector<std::string>  texts;

    for (int i = 0; i < 300; i++) {
        uint32_t     v = rnd();
        std::string  t;

        for (int k = 3; k >= 0; k--) {
            t += std::to_string((v >> (8 * k)) & 0xff) + (k ? "." : "");
        }

        texts.push_back(t);
    }

    std::vector<std::string>  out = py_each(
        "print(ipaddress.IPv4Address(t).packed.hex())\n", texts);
    ASSERT_EQ(out.size(), texts.size());

    for (size_t i = 0; i < texts.size(); i++) {
        in_addr_t  a = hlv_inet_addr(U(texts[i]), texts[i].size());

        if (texts[i] == "255.255.255.255") {
            continue;
        }

        // Both sides are the four bytes in network order, so the raw memory of a can be compared
        // without swapping.
        EXPECT_EQ(hlv_test_hex(std::string((char *) &a, 4)), out[i])
            << texts[i];
    }
}


TEST(Inet6, TextsAgainstPython)
{
    std::vector<std::string>  texts = {
        "::", "::1", "1::", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "fFfF::aBc",
        "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:2:3:4:5:6:1.2.3.4:5",
        "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4", "1::2.3.4.5", "1.2.3.4",
        ":::", "1:::2", "1::2:", "1:", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8", "g::", "", ":", "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3", "::1.2.3.256", "::.1.2.3", "0000:0000::0000", "1:2:3:4:5:6:7",
        "::ffff:0.0.0.0", "a:b:c:d:e:f:0:1",
    };
    std::vector<std::string>  out = py_each(
        "try:\n"
        "    print(ipaddress.IPv6Address(t).packed.hex())\n"
        "except ValueError:\n"
        "    print(\"E\")\n", texts);
    ASSERT_EQ(out.size(), texts.size());

    for (size_t i = 0; i < texts.size(); i++) {
        // A refusal is "E" on both sides, so this one comparison checks acceptance as well as the
        // bytes.
        EXPECT_EQ(inet6(texts[i]), out[i]) << texts[i];
    }

    /* the differences */
    EXPECT_EQ(inet6(":1:2:3:4:5:6:7:8"), inet6("1:2:3:4:5:6:7:8"));
    // The tail has a leading zero and an empty part: "01" is read as 1 and the gap between the
    // dots as 0, which gives 1.2.0.4.
    EXPECT_EQ(inet6("::01.2..4"), inet6("::1.2.0.4"));
    EXPECT_EQ(inet6("::255.255.255.255"), "E");
}


TEST(Inet6, RoundTripsAgainstPython)
{
    std::mt19937              rnd(11);
    std::vector<std::string>  bytes;

    for (int i = 0; i < 400; i++) {
        std::string  b(16, '\0');

        for (int g = 0; g < 8; g++) {
            if (rnd() % 2) {
                continue;               /* plenty of zero runs */
            }

            // The random shift varies the number of hex digits in a group, as the low 16 bits are
            // kept. A shift of 28 leaves at most four bits, hence one digit, so the output has to
            // drop leading zeros; a plain 16-bit value would seldom need that.
            uint32_t  w = rnd() >> (rnd() % 32);
            b[2 * g] = (char) ((w >> 8) & 0xff);
            b[2 * g + 1] = (char) (w & 0xff);
        }

        bytes.push_back(b);
    }

    // Each answer holds two spellings of one address, the shortest and the full one in capitals.
    // Neither contains a blank, so the first blank separates them.
    std::vector<std::string>  out = py_each(
        "a = ipaddress.IPv6Address(b)\n"
        "print(a.compressed, a.exploded.upper())\n", bytes);
    ASSERT_EQ(out.size(), bytes.size());

    size_t  compared = 0;

    for (size_t i = 0; i < bytes.size(); i++) {
        std::string  compressed = out[i].substr(0, out[i].find(' '));
        std::string  exploded = out[i].substr(out[i].find(' ') + 1);
        std::string  hex = hlv_test_hex(bytes[i]);
        std::string  mine = ntop6(bytes[i]);
        const u_char *p = (const u_char *) bytes[i].data();

        // Three spellings must lead back to the same 16 bytes: python's short form, its full form
        // in capitals, and the library's own output. The last check also covers the dotted tails
        // that are left out of the text comparison below.
        EXPECT_EQ(inet6(compressed), hex) << compressed;
        EXPECT_EQ(inet6(exploded), hex) << exploded;
        EXPECT_EQ(inet6(mine), hex) << mine;

        /* the leading zero run decides an IPv4 tail */
        size_t  zeros = 0;

        // Counts whole zero groups from the front, each two bytes; the bound of 8 stops it at the
        // end of the all-zero address.
        while (zeros < 8 && p[2 * zeros] == 0 && p[2 * zeros + 1] == 0) {
            zeros++;
        }

        bool  tail = (zeros == 5 && p[10] == 0xff && p[11] == 0xff) || zeros == 6
                     || (zeros == 7 && p[14] != 0 && p[15] != 1);

        if (!tail) {
            EXPECT_EQ(mine, compressed) << hex;
            compared++;
        }
    }

    // Guards the skip above: at least 301 of the 400 addresses must really have been compared as
    // text, or a tail condition that became too wide would empty the test unnoticed.
    EXPECT_GT(compared, 300u);
}


TEST(Inet6, Ntop)
{
    struct {
        const char  *in;
        const char  *out;
    } cases[] = {
        { "::ffff:1.2.3.4", "::ffff:1.2.3.4" },
        { "1:0:0:2:0:0:0:3", "1:0:0:2::3" },
        { "0:0:1:0:0:0:0:0", "0:0:1::" },
        { "1:0:0:2:0:0:3:4", "1::2:0:0:3:4" },      /* equal runs: the first */
        { "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7" },   /* one zero is no run */
        { "::1", "::1" },
        { "::", "::" },
        { "1::", "1::" },
        { "::1.2.3.4", "::1.2.3.4" },
        { "::102", "::0.0.1.2" },
        { "::2", "::2" },
        { "::ffff:0:1.2.3.4", "::ffff:0:102:304" },
        { "ABCD:EF::", "abcd:ef::" },
    };

    for (auto &c : cases) {
        u_char  a[16];

        // The rows give addresses as text, so parsing comes first. It is an ASSERT because a would
        // be uninitialised after a failure.
        ASSERT_EQ(hlv_inet6_addr((u_char *) c.in, strlen(c.in), a), HLV_OK)
            << c.in;
        EXPECT_EQ(ntop6(std::string((char *) a, 16)), c.out) << c.in;
    }

    u_char  a[16] = { 0 }, text[64];

    // One byte less than HLV_INET6_ADDRSTRLEN is refused even though "::" needs two characters:
    // the room is judged by the constant, not by the text at hand.
    EXPECT_EQ(hlv_inet6_ntop(a, text, HLV_INET6_ADDRSTRLEN - 1), 0u);
    // A family other than AF_INET and AF_INET6 gives length 0.
    EXPECT_EQ(hlv_inet_ntop(AF_UNIX, a, text, sizeof(text)), 0u);

    in_addr_t  v4 = htonl(0x0a000001);
    size_t     n = hlv_inet_ntop(AF_INET, &v4, text, sizeof(text));
    EXPECT_EQ(std::string((char *) text, n), "10.0.0.1");
    n = hlv_inet_ntop(AF_INET6, a, text, sizeof(text));
    EXPECT_EQ(std::string((char *) text, n), "::");
}


TEST(SockNtop, EveryFamily)
{
    // The 8 spare bytes leave room behind the longest text, so that a marker or NUL after it can
    // be looked at within the array.
    u_char                text[HLV_SOCKADDR_STRLEN + 8];
    size_t                n;
    struct sockaddr_in    sin{};
    struct sockaddr_in6   sin6{};
    struct sockaddr_un    saun{};

    sin.sin_family = AF_INET;
    sin.sin_port = htons(8080);
    sin.sin_addr.s_addr = htonl(0x7f000001);

    n = hlv_sock_ntop((struct sockaddr *) &sin, sizeof(sin), text, 64, 1);
    EXPECT_EQ(std::string((char *) text, n), "127.0.0.1:8080");
    n = hlv_sock_ntop((struct sockaddr *) &sin, sizeof(sin), text, 64, 0);
    EXPECT_EQ(std::string((char *) text, n), "127.0.0.1");
    n = hlv_sock_ntop((struct sockaddr *) &sin, sizeof(sin), text, 5, 1);
    EXPECT_EQ(std::string((char *) text, n), "127.0");

    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(65535);
    // With five port digits this makes a very long IPv6 text: 22 characters for the address, two
    // brackets, a colon and the port are 30 in all.
    ASSERT_EQ(hlv_inet6_addr((u_char *) "::ffff:255.255.255.254", 22,
                             sin6.sin6_addr.s6_addr),
              HLV_OK);

    /* bracket and port stay within the room the callers give */
    memset(text, '#', sizeof(text));
    n = hlv_sock_ntop((struct sockaddr *) &sin6, sizeof(sin6), text,
                      HLV_INET6_PORT_ADDRSTRLEN, 1);
    EXPECT_EQ(std::string((char *) text, n),
              "[::ffff:255.255.255.254]:65535");
    // The marker right behind the text is untouched, so no NUL is written for this family and the
    // caller has to go by n.
    EXPECT_EQ(text[n], '#');

    sin6.sin6_addr = in6addr_loopback;
    n = hlv_sock_ntop((struct sockaddr *) &sin6, sizeof(sin6), text, 64, 0);
    EXPECT_EQ(std::string((char *) text, n), "::1");

    // The last argument asks for the port, which a unix socket does not have, so it leaves this
    // text as it is.
    saun.sun_family = AF_UNIX;
    strcpy(saun.sun_path, "/tmp/sock");
    memset(text, '#', sizeof(text));
    n = hlv_sock_ntop((struct sockaddr *) &saun, sizeof(saun), text,
                      sizeof(text), 1);
    EXPECT_EQ(std::string((char *) text, n), "unix:/tmp/sock");
    EXPECT_EQ(text[n], '\0') << "terminated, the NUL not counted";

    /* the path runs to socklen when no NUL comes first */
    n = hlv_sock_ntop((struct sockaddr *) &saun,
                      offsetof(struct sockaddr_un, sun_path) + 4, text,
                      sizeof(text), 0);
    // A length that covers four path bytes ends the text inside "/tmp/sock", although sun_path
    // goes on behind it.
    EXPECT_EQ(std::string((char *) text, n), "unix:/tmp");

    // With only the family inside the length there is no path at all, as with an unnamed socket,
    // and the prefix stands alone.
    n = hlv_sock_ntop((struct sockaddr *) &saun, sizeof(sa_family_t), text,
                      sizeof(text), 0);
    EXPECT_EQ(std::string((char *) text, n), "unix:");

    /* a full path field without any NUL stays within the field */
    memset(saun.sun_path, 'p', sizeof(saun.sun_path));
    n = hlv_sock_ntop((struct sockaddr *) &saun, sizeof(saun), text,
                      sizeof(text), 0);
    EXPECT_EQ(n, HLV_UNIX_ADDRSTRLEN);

    struct sockaddr  other{};
    // AF_PACKET is a valid Linux family that has no text form here, so the length is 0.
    other.sa_family = AF_PACKET;
    EXPECT_EQ(hlv_sock_ntop(&other, sizeof(other), text, sizeof(text), 1), 0u);
}


TEST(Cidr, ParseAgainstPython)
{
    // Covers both ends of the prefix range, one past the end (33 and 129), a missing prefix, which
    // means the whole address, and malformed ones. Prefixes off a byte boundary test the mask
    // arithmetic: fe81::/9 keeps nine bits, ff80 in the first group, so the network is fe80:: and
    // the result DONE.
    std::vector<std::string>  texts = {
        "10.1.2.3/8", "10.0.0.0/33", "0.0.0.0/0", "1.2.3.4", "1.2.3.4/32",
        "192.168.1.0/24", "192.168.1.1/24", "192.168.1.1/31", "10.0.0.0/08",
        "::/0", "2001:db8::1/32", "2001:db8::/32", "::1/128", "::1/129",
        "fe80::/10", "fe80::1/127", "fe81::/9", "2001:db8::", "1.2.3.4/",
        "1.2.3.4/-1", "1.2.3.4/a", "1.2.3/8", "/8", "x", "1.2.3.4//8",
        "ffff::ffff/1",
    };

    /* OK, DONE (host bits were set) or E, then the network and the mask */
    std::vector<std::string>  out = py_each(
        "try:\n"
        "    n = ipaddress.ip_network(t, strict=False)\n"
        "    try:\n"
        "        ipaddress.ip_network(t)\n"
        "        rc = \"OK\"\n"
        "    except ValueError:\n"
        "        rc = \"DONE\"\n"
        "    print(rc, n.network_address.packed.hex(), n.netmask.packed.hex())\n"
        "except ValueError:\n"
        "    print(\"E\")\n", texts);
    ASSERT_EQ(out.size(), texts.size());

    for (size_t i = 0; i < texts.size(); i++) {
        hlv_str_t   t = { texts[i].size(), U(texts[i]) };
        hlv_cidr_t  cidr;
        hlv_int_t   rc = hlv_ptocidr(&t, &cidr);
        std::string mine;

        // cidr is not initialised, so it may be read only after this check.
        if (rc == HLV_ERROR) {
            mine = "E";

        } else if (cidr.family == AF_INET) {
            mine = std::string(rc == HLV_OK ? "OK " : "DONE ")
                   + hlv_test_hex(std::string((char *) &cidr.u.in.addr, 4))
                   + " " + hlv_test_hex(std::string((char *) &cidr.u.in.mask, 4));

        } else {
            EXPECT_EQ(cidr.family, (hlv_uint_t) AF_INET6);
            mine = std::string(rc == HLV_OK ? "OK " : "DONE ")
                   + hlv_test_hex(std::string((char *) &cidr.u.in6.addr, 16))
                   + " " + hlv_test_hex(std::string((char *) &cidr.u.in6.mask, 16));
        }

        EXPECT_EQ(mine, out[i]) << texts[i];
    }

    /* the all-ones address is no address here */
    hlv_str_t   t = hlv_string("255.255.255.255/32");
    hlv_cidr_t  cidr;
    // A /32 would be a valid prefix length; the address part alone causes the refusal.
    EXPECT_EQ(hlv_ptocidr(&t, &cidr), HLV_ERROR);
}


TEST_F(InetTest, CidrMatch)
{
    hlv_array_t  *cidrs = hlv_array_create(pool, 4, sizeof(hlv_cidr_t));
    // The last entry has no prefix and so matches just the one address. All three have no host
    // bits set, which is why HLV_OK and not HLV_DONE is required when they are parsed.
    const char   *nets[] = { "10.0.0.0/8", "2001:db8::/32", "192.168.1.7" };

    ASSERT_NE(cidrs, nullptr);

    for (const char *n : nets) {
        hlv_str_t   t = { strlen(n), (u_char *) n };
        hlv_cidr_t *c = hlv_array_push_type<hlv_cidr_t>(cidrs);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(hlv_ptocidr(&t, c), HLV_OK) << n;
    }

    // An address passes when one entry of its family covers it. 2001:db8:ffff::1 agrees with the
    // /32 in its first 32 bits, while 2001:db9::1 differs in the very last of them.
    struct {
        const char  *addr;
        hlv_int_t    rc;
    } cases[] = {
        { "10.255.0.1", HLV_OK },
        { "11.0.0.1", HLV_DECLINED },
        { "192.168.1.7", HLV_OK },
        { "192.168.1.8", HLV_DECLINED },
        { "2001:db8:ffff::1", HLV_OK },
        { "2001:db9::1", HLV_DECLINED },
        { "::ffff:10.1.2.3", HLV_OK },          /* mapped: matched as IPv4 */
        { "::ffff:11.1.2.3", HLV_DECLINED },
        { "::10.1.2.3", HLV_DECLINED },         /* not mapped */
    };

    for (auto &c : cases) {
        hlv_addr_t  a{};

        ASSERT_EQ(hlv_parse_addr(pool, &a, (u_char *) c.addr, strlen(c.addr)),
                  HLV_OK) << c.addr;
        EXPECT_EQ(hlv_cidr_match(a.sockaddr, cidrs), c.rc) << c.addr;
    }

    struct sockaddr_un  saun{};
    saun.sun_family = AF_UNIX;

    // Declined because the list holds no unix entry yet; the same call succeeds once one has been
    // pushed.
    EXPECT_EQ(hlv_cidr_match((struct sockaddr *) &saun, cidrs), HLV_DECLINED);

    hlv_cidr_t *unix_entry = hlv_array_push_type<hlv_cidr_t>(cidrs);
    ASSERT_NE(unix_entry, nullptr);
    *unix_entry = {};
    // The family is all that is set in this entry, and that is enough: a unix entry matches by
    // family, with no path to compare.
    unix_entry->family = AF_UNIX;

    EXPECT_EQ(hlv_cidr_match((struct sockaddr *) &saun, cidrs), HLV_OK);
}


TEST_F(InetTest, ParseAddrAndPort)
{
    // A port is optional only for a bare address: "::1" is read whole as an address and gets port
    // 0, but "[::1]" without a port is declined, and so is a port of 0 when written out. Brackets
    // around an IPv4 address are accepted here, unlike in hlv_parse_url(), which answers "invalid
    // IPv6 address".
    struct {
        const char  *text;
        hlv_int_t    rc;
        int          family;
        const char  *name;                  /* as written back with the port */
    } cases[] = {
        { "[::1]:8080", HLV_OK, AF_INET6, "[::1]:8080" },
        { "::1", HLV_OK, AF_INET6, "[::1]:0" },
        { "1.2.3.4", HLV_OK, AF_INET, "1.2.3.4:0" },
        { "1.2.3.4:65535", HLV_OK, AF_INET, "1.2.3.4:65535" },
        { "[1.2.3.4]:80", HLV_OK, AF_INET, "1.2.3.4:80" },
        { "127.0.0.1:0", HLV_DECLINED, 0, "" },
        { "1.2.3.4:65536", HLV_DECLINED, 0, "" },
        { "1.2.3.4:", HLV_DECLINED, 0, "" },
        { "[::1]", HLV_DECLINED, 0, "" },
        { "[::1]80", HLV_DECLINED, 0, "" },
        { "[::1:80", HLV_DECLINED, 0, "" },
        { "host:80", HLV_DECLINED, 0, "" },
        { "1.2.3.4:80:90", HLV_DECLINED, 0, "" },
        { "", HLV_DECLINED, 0, "" },
    };

    for (auto &c : cases) {
        hlv_addr_t  a{};
        u_char      text[HLV_SOCKADDR_STRLEN];

        // A marker value: the parser fills sockaddr and socklen but must not touch name, so 7 has
        // to be there afterwards.
        a.name.len = 7;
        ASSERT_EQ(hlv_parse_addr_port(pool, &a, (u_char *) c.text,
                                      strlen(c.text)), c.rc) << c.text;
        if (c.rc != HLV_OK) {
            continue;
        }

        EXPECT_EQ(a.sockaddr->sa_family, c.family) << c.text;
        EXPECT_EQ(a.socklen, c.family == AF_INET ? sizeof(struct sockaddr_in)
                                                 : sizeof(struct sockaddr_in6));
        EXPECT_EQ(a.name.len, 7u) << "name left alone";

        size_t  n = hlv_sock_ntop(a.sockaddr, a.socklen, text, sizeof(text), 1);
        EXPECT_EQ(std::string((char *) text, n), c.name) << c.text;
    }

    hlv_addr_t  a{};
    // The variant without a port takes the whole text as an address, so ":80" makes it fail.
    EXPECT_EQ(hlv_parse_addr(pool, &a, (u_char *) "1.2.3.4:80", 10),
              HLV_DECLINED);
}


TEST_F(InetTest, CompareAndPorts)
{
    hlv_addr_t  a{}, b{}, c{}, d{};

    ASSERT_EQ(hlv_parse_addr_port(pool, &a, (u_char *) "10.0.0.1:80", 11), HLV_OK);
    ASSERT_EQ(hlv_parse_addr_port(pool, &b, (u_char *) "10.0.0.1:81", 11), HLV_OK);
    ASSERT_EQ(hlv_parse_addr_port(pool, &c, (u_char *) "[::1]:80", 8), HLV_OK);
    ASSERT_EQ(hlv_parse_addr_port(pool, &d, (u_char *) "[::2]:80", 8), HLV_OK);

    // The last argument says whether ports count. a and b differ in the port alone, so they are
    // equal with 0 and different with 1.
    EXPECT_EQ(hlv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, b.socklen, 0),
              HLV_OK);
    EXPECT_EQ(hlv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, b.socklen, 1),
              HLV_DECLINED);
    EXPECT_EQ(hlv_cmp_sockaddr(a.sockaddr, a.socklen, c.sockaddr, c.socklen, 0),
              HLV_DECLINED);
    EXPECT_EQ(hlv_cmp_sockaddr(c.sockaddr, c.socklen, d.sockaddr, d.socklen, 0),
              HLV_DECLINED);

    // Turns d from [::2]:80 into [::1]:81 in place, so that it now differs from c in the port
    // alone and the two calls below must disagree.
    hlv_inet_set_port(d.sockaddr, 81);
    hlv_inet6_addr((u_char *) "::1", 3,
                   ((struct sockaddr_in6 *) d.sockaddr)->sin6_addr.s6_addr);
    EXPECT_EQ(hlv_inet_get_port(d.sockaddr), 81);
    EXPECT_EQ(hlv_cmp_sockaddr(c.sockaddr, c.socklen, d.sockaddr, d.socklen, 0),
              HLV_OK);
    EXPECT_EQ(hlv_cmp_sockaddr(c.sockaddr, c.socklen, d.sockaddr, d.socklen, 1),
              HLV_DECLINED);

    hlv_inet_set_port(a.sockaddr, 8443);
    EXPECT_EQ(hlv_inet_get_port(a.sockaddr), 8443);
    // Setter and getter use host order, while the field itself holds network order; reading it
    // directly shows that the two do not merely share the same mistake.
    EXPECT_EQ(ntohs(((struct sockaddr_in *) a.sockaddr)->sin_port), 8443);

    struct sockaddr_un  u1{}, u2{};
    u1.sun_family = u2.sun_family = AF_UNIX;
    strcpy(u1.sun_path, "/tmp/a");
    strcpy(u2.sun_path, "/tmp/b");

    // Ends exactly behind the sixth path byte, the one in which "/tmp/a" and "/tmp/b" differ. One
    // byte less leaves "/tmp/" on both sides, so the paths compare as equal below.
    socklen_t  l6 = offsetof(struct sockaddr_un, sun_path) + 6;

    EXPECT_EQ(hlv_cmp_sockaddr((struct sockaddr *) &u1, sizeof(u1),
                               (struct sockaddr *) &u2, sizeof(u2), 1),
              HLV_DECLINED);
    EXPECT_EQ(hlv_cmp_sockaddr((struct sockaddr *) &u1, l6 - 1,
                               (struct sockaddr *) &u2, sizeof(u2), 1),
              HLV_OK) << "compared over the shorter length";
    EXPECT_EQ(hlv_inet_get_port((struct sockaddr *) &u1), 0);
    // Setting a port on a unix address must do nothing; a write at the place of an inet port would
    // damage the start of sun_path, which the next line checks.
    hlv_inet_set_port((struct sockaddr *) &u1, 80);
    EXPECT_EQ(std::string(u1.sun_path), "/tmp/a");

    hlv_addr_t  w4{}, w6{};
    ASSERT_EQ(hlv_parse_addr(pool, &w4, (u_char *) "0.0.0.0", 7), HLV_OK);
    ASSERT_EQ(hlv_parse_addr(pool, &w6, (u_char *) "::", 2), HLV_OK);
    // The result is 1 for the all-zero address of either family. A unix address is no wildcard and
    // gives 0.
    EXPECT_EQ(hlv_inet_wildcard(w4.sockaddr), 1u);
    EXPECT_EQ(hlv_inet_wildcard(w6.sockaddr), 1u);
    EXPECT_EQ(hlv_inet_wildcard(a.sockaddr), 0u);
    EXPECT_EQ(hlv_inet_wildcard(c.sockaddr), 0u);
    EXPECT_EQ(hlv_inet_wildcard((struct sockaddr *) &u1), 0u);
}


// Bits, so a row can combine them with '|'; check_url() turns them into the listen, uri_part and
// no_resolve fields of the URL.
enum { L = 1, URI = 2, NORES = 4 };

// One input and what parsing it must give. The tables fill the fields by position, so a new field
// belongs at the end or every row has to be changed. Fields left out keep their defaults, which
// lets an error row stop after err.
struct url_case {
    std::string               url;
    int                       flags = 0;
    const char               *err = nullptr;          /* null: success */
    std::string               host = "";
    int                       port = 0;
    std::string               uri = "";
    // Expected names of the addresses, in order. Their number is also the expected naddrs, so an
    // empty list means that nothing was resolved.
    std::vector<std::string>  names = {};
    int                       family = 0;
    // True when the text named no port and the default was used; port_text is empty then.
    bool                      no_port = false;
    bool                      wildcard = false;
    std::string               port_text = "";
};

// Parses one row and compares the outcome. An ASSERT in here returns from this function only, so
// the table loop goes on with the next row.
void
check_url(hlv_pool_t *pool, const url_case &c)
{
    hlv_url_t  u{};

    u.url.len = c.url.size();
    u.url.data = (u_char *) c.url.data();
    // Explains the port 80 in rows whose text has none.
    u.default_port = 80;
    u.listen = (c.flags & L) != 0;
    u.uri_part = (c.flags & URI) != 0;
    u.no_resolve = (c.flags & NORES) != 0;

    hlv_int_t  rc = hlv_parse_url(pool, &u);

    SCOPED_TRACE(c.url);

    if (c.err) {
        EXPECT_EQ(rc, HLV_ERROR);
        ASSERT_NE(u.err, nullptr);
        // For an error the exact message counts, not just the return code, as the rows tell
        // "invalid port" from "invalid port range".
        EXPECT_STREQ(u.err, c.err);
        return;
    }

    ASSERT_EQ(rc, HLV_OK) << (u.err ? u.err : "");
    EXPECT_EQ(u.err, nullptr);
    EXPECT_EQ(S(u.host), c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(S(u.uri), c.uri);
    EXPECT_EQ(u.family, c.family);
    EXPECT_EQ(u.no_port, c.no_port);
    EXPECT_EQ(u.wildcard, c.wildcard);
    EXPECT_EQ(S(u.port_text), c.port_text);

    // Must be an ASSERT: the loop below indexes c.names by naddrs and would run past its end if
    // the counts differed.
    ASSERT_EQ(u.naddrs, c.names.size());

    for (size_t i = 0; i < u.naddrs; i++) {
        EXPECT_EQ(S(u.addrs[i].name), c.names[i]);
        EXPECT_EQ(u.addrs[i].sockaddr->sa_family, c.family);
    }

    if (u.naddrs) {
        EXPECT_EQ(u.socklen, u.addrs[0].socklen);
        // The URL also carries a copy of its first address in u.sockaddr, port included. Rows
        // without addresses have nothing to compare.
        EXPECT_EQ(hlv_cmp_sockaddr(&u.sockaddr.sockaddr, u.socklen,
                                   u.addrs[0].sockaddr, u.addrs[0].socklen, 1),
                  HLV_OK);
    }
}


TEST_F(InetTest, ParseUrlInet)
{
    const int  V4 = AF_INET, V6 = AF_INET6;

    std::vector<url_case>  cases = {
        /* listening addresses */
        { "80", L, nullptr, "", 80, "", { "0.0.0.0:80" }, V4, false, true, "80" },
        { "8000-8003", L, nullptr, "", 8000, "",
          { "0.0.0.0:8000", "0.0.0.0:8001", "0.0.0.0:8002", "0.0.0.0:8003" },
          V4, false, true, "8000-8003" },
        { "8003-8000", L, "invalid port range" },
        { "8001-8000", L, "invalid port range" },
        { "8000-8000", L, nullptr, "", 8000, "", { "0.0.0.0:8000" }, V4, false,
          true, "8000-8000" },
        { "80-70000", L, "invalid port" },
        { "0", L, "invalid port" },
        { "65536", L, "invalid port" },
        { "*:80", L, nullptr, "*", 80, "", { "0.0.0.0:80" }, V4, false, true, "80" },
        { "0.0.0.0:80", L, nullptr, "0.0.0.0", 80, "", { "0.0.0.0:80" }, V4,
          false, true, "80" },
        { "127.0.0.1:90-91", L, nullptr, "127.0.0.1", 90, "",
          { "127.0.0.1:90", "127.0.0.1:91" }, V4, false, false, "90-91" },
        { "127.0.0.1:91-90", L, "invalid port range" },
        { "127.0.0.1:90-", L, "invalid port" },
        { "127.0.0.1", L, nullptr, "127.0.0.1", 80, "", { "127.0.0.1:80" }, V4,
          true, false, "" },
        { "*", L, nullptr, "*", 80, "", { "0.0.0.0:80" }, V4, true, true, "" },
        { "abc-80", L | NORES, nullptr, "abc-80", 80, "", {}, V4, true, false, "" },
        { "80-abc", L | NORES, nullptr, "80-abc", 80, "", {}, V4, true, false, "" },
        { "abc-70000", L | NORES, nullptr, "abc-70000", 80, "", {}, V4, true,
          false, "" },
        { "127.0.0.1:80/x", L | URI, "invalid host" },
        /* '*' is the any-address only when listening, else a name */
        { "*:80", NORES, nullptr, "*", 80, "", {}, V4, false, false, "80" },
        { "[::]:80", L, nullptr, "[::]", 80, "", { "[::]:80" }, V6, false, true, "80" },
        { "[::1]:8000-8001", L, nullptr, "[::1]", 8000, "",
          { "[::1]:8000", "[::1]:8001" }, V6, false, false, "8000-8001" },
        { "[::1]:8001-8000", L, "invalid port range" },
        { "[::1]:1-65536", L, "invalid port" },
        { "[::1]/x", L | URI, "invalid host" },

        /* backend addresses */
        { "127.0.0.1:8080/a?b", 0, "invalid host" },
        { "127.0.0.1:8080/a?b", URI, nullptr, "127.0.0.1", 8080, "/a?b",
          { "127.0.0.1:8080" }, V4, false, false, "8080" },
        { "127.0.0.1/a:b", URI, nullptr, "127.0.0.1", 80, "/a:b",
          { "127.0.0.1:80" }, V4, true, false, "" },
        { "127.0.0.1?x:1/y", URI, nullptr, "127.0.0.1", 80, "?x:1/y",
          { "127.0.0.1:80" }, V4, true, false, "" },
        { "1.2.3.4:80-81", 0, "invalid port" },
        { "1.2.3.4:", 0, "invalid port" },
        { "1.2.3.4:0", 0, "invalid port" },
        { "1.2.3.4:x", 0, "invalid port" },
        { "", 0, "no host" },
        { ":80", 0, "no host" },
        { "/x", URI, "no host" },
        { "example.invalid:81", NORES, nullptr, "example.invalid", 81, "", {},
          V4, false, false, "81" },
        { "bad..name", 0, "host not found" },
        { "[::1]", 0, nullptr, "[::1]", 80, "", { "[::1]:80" }, V6, true, false, "" },
        { "[::1]:81/p", URI, nullptr, "[::1]", 81, "/p", { "[::1]:81" }, V6,
          false, false, "81" },
        { "[::1]/p", 0, "invalid host" },
        { "[::1", 0, "invalid host" },
        { "[::1]x", 0, "invalid host" },
        { "[]:80", 0, "no host" },
        { "[::g]:80", 0, "invalid IPv6 address" },
        { "[1.2.3.4]:80", 0, "invalid IPv6 address" },
        { "[::1]:0", 0, "invalid port" },
    };

    for (const url_case &c : cases) {
        check_url(pool, c);
    }
}


TEST_F(InetTest, ParseUrlUnix)
{
    // sun_path holds 108 bytes on Linux. 107 characters and the NUL fill it exactly, so p107 is
    // the longest path that can pass and p108, one longer, must be refused.
    std::string  p107 = "/" + std::string(106, 'p');
    std::string  p108 = p107 + "q";
    const int    UX = AF_UNIX;

    // The prefix is matched in any case, and the name keeps the spelling of the text. A second
    // colon ends the path only with URI set; otherwise it is part of the path. The default port is
    // not used, so port stays 0. "unix" without a colon is an ordinary host name.
    std::vector<url_case>  cases = {
        { "unix:/tmp/s", 0, nullptr, "/tmp/s", 0, "", { "unix:/tmp/s" }, UX },
        { "UNIX:/tmp/s", L, nullptr, "/tmp/s", 0, "", { "UNIX:/tmp/s" }, UX },
        { "unix:/tmp/s:/x", URI, nullptr, "/tmp/s", 0, "/x",
          { "unix:/tmp/s" }, UX },
        { "unix:/tmp/s:/x", 0, nullptr, "/tmp/s:/x", 0, "",
          { "unix:/tmp/s:/x" }, UX },
        { "unix:" + p107, 0, nullptr, p107, 0, "", { "unix:" + p107 }, UX },
        { "unix:" + p108, 0, "too long path in the unix domain socket" },
        { "unix:", 0, "no path in the unix domain socket" },
        { "unix::/x", URI, "no path in the unix domain socket" },
        { "unix", NORES, nullptr, "unix", 80, "", {}, AF_INET, true },
    };

    for (const url_case &c : cases) {
        check_url(pool, c);
    }

    hlv_url_t  u{};
    std::string  text = "unix:" + p107;

    u.url.len = text.size();
    u.url.data = U(text);
    ASSERT_EQ(hlv_parse_url(pool, &u), HLV_OK);

    struct sockaddr_un  *saun = (struct sockaddr_un *) u.addrs[0].sockaddr;

    // The length is that of the whole structure, however short or long the path is.
    EXPECT_EQ(u.socklen, sizeof(struct sockaddr_un));
    EXPECT_EQ(u.addrs[0].socklen, sizeof(struct sockaddr_un));
    // Building a string from sun_path depends on the NUL in its last byte; both the listed address
    // and the copy in u must have it.
    EXPECT_EQ(std::string(saun->sun_path), p107);
    EXPECT_EQ(std::string(u.sockaddr.sockaddr_un.sun_path), p107);
}


TEST_F(InetTest, AddingAddressesGrowsTheList)
{
    /* a parsed address, then more from callers that announce no total */
    for (std::string text : {"127.0.0.1:80", "[::1]:80", "unix:/tmp/s"}) {
        SCOPED_TRACE(text);

        hlv_url_t  u{};

        u.url.len = text.size();
        u.url.data = U(text);
        ASSERT_EQ(hlv_parse_url(pool, &u), HLV_OK);
        ASSERT_EQ(u.naddrs, 1u);

        // Kept as a copy, since the additions below may move the list; u.addrs has to be read
        // afresh after them.
        std::string  first = S(u.addrs[0].name);
        int          family = u.addrs[0].sockaddr->sa_family;

        hlv_addr_t   a{};
        ASSERT_EQ(hlv_parse_addr_port(pool, &a, U("10.0.0.1:8080"), 13),
                  HLV_OK);

        for (int i = 0; i < 5; i++) {
            // Each call passes 1 as its last argument although the list already has entries, so
            // the function must make room by itself. One parsed address and five additions make
            // six.
            ASSERT_EQ(hlv_inet_add_addr(pool, &u, a.sockaddr, a.socklen, 1),
                      HLV_OK);
        }

        ASSERT_EQ(u.naddrs, 6u);
        EXPECT_EQ(S(u.addrs[0].name), first);
        EXPECT_EQ(u.addrs[0].sockaddr->sa_family, family);

        for (hlv_uint_t i = 1; i < u.naddrs; i++) {
            EXPECT_EQ(S(u.addrs[i].name), "10.0.0.1:" + std::to_string(u.port))
                << i;
        }
    }
}


TEST_F(InetTest, ResolvesLocalhostLikeGetaddrinfo)
{
    // Asks the system's resolver through python. Limiting it to SOCK_STREAM gives each address
    // once and not once per socket type. The single empty input line makes the loop run once, so
    // the answer is one line with all names.
    std::vector<std::string>  want = hlv_test_python(
        "import socket, sys\n"
        "for l in sys.stdin:\n"
        "    r = socket.getaddrinfo(\"localhost\", None, 0, socket.SOCK_STREAM,"
        " 0, socket.AI_ADDRCONFIG)\n"
        "    print(\" \".join(((\"[%s]:%d\" if a[0] == socket.AF_INET6 else"
        " \"%s:%d\") % (a[4][0], 8080)) for a in r"
        " if a[0] in (socket.AF_INET, socket.AF_INET6)))\n", { "" });
    ASSERT_EQ(want.size(), 1u);

    hlv_url_t    u{};
    std::string  text = "localhost:8080";

    u.url.len = text.size();
    u.url.data = U(text);

    ASSERT_EQ(hlv_parse_url(pool, &u), HLV_OK);
    ASSERT_GE(u.naddrs, 1u);

    std::string  names;

    for (hlv_uint_t i = 0; i < u.naddrs; i++) {
        names += (i ? " " : "") + S(u.addrs[i].name);
        EXPECT_EQ(hlv_inet_get_port(u.addrs[i].sockaddr), 8080);
    }

    // The names are joined in list order, so this checks the order of the addresses as well as
    // their number and text.
    EXPECT_EQ(names, want[0]);
    EXPECT_EQ(S(u.host), "localhost");
    EXPECT_EQ(u.family, u.addrs[0].sockaddr->sa_family);
    EXPECT_EQ(u.wildcard, 0u);
    EXPECT_EQ(hlv_cmp_sockaddr(&u.sockaddr.sockaddr, u.socklen,
                               u.addrs[0].sockaddr, u.addrs[0].socklen, 1),
              HLV_OK);

    /* resolution again, as a backend group does for a known host */
    hlv_url_t  r{};
    r.host = u.host;
    r.port = 9000;
    // Resolving needs only host and port. The port set beforehand goes into the addresses, here
    // 9000 instead of the 8080 of the first round.
    ASSERT_EQ(hlv_inet_resolve_host(pool, &r), HLV_OK);
    EXPECT_EQ(r.naddrs, u.naddrs);
    EXPECT_EQ(hlv_inet_get_port(r.addrs[0].sockaddr), 9000);
}

}  // namespace
