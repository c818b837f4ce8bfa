/*
 * Checks the syslog target of the error_log directive from configuration text to the bytes on the
 * wire. A test parses a directive into an hlv_test_cycle, then inspects the log entry at the head
 * of new_log or writes through hlv_log_error and reads the result back. The fixture binds its UDP
 * socket before the test body runs, and server() puts the chosen port into the directive, so the
 * messages come back to receive() in the same thread.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include "hlv_test_cycle.h"

#include <regex>
#include <string>
#include <vector>

namespace {

/* a syslog server of our own: one UDP socket on a free loopback port */
struct SyslogTest : ::testing::Test {
    hlv_test_cycle  t;
    int             sock = -1;
    int             port = 0;
    // The cycle's hostname points into this string's buffer, so the string must not be changed
    // while a test is running.
    std::string     host = "testhost";

    void SetUp() override
    {
        struct sockaddr_in  sin{};
        socklen_t           len = sizeof(sin);
        // Two seconds is the longest a receive waits: a datagram that does not come fails the
        // comparison instead of hanging the run.
        struct timeval      tv = { 2, 0 };

        sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);

        // The port stays zero from the initializer, so the kernel picks a free one at bind and
        // getsockname reads it back.
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sock, (struct sockaddr *) &sin, sizeof(sin)), 0);
        ASSERT_EQ(getsockname(sock, (struct sockaddr *) &sin, &len), 0);
        port = ntohs(sin.sin_port);

        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

        t.cycle->hostname.data = (u_char *) host.data();
        t.cycle->hostname.len = host.size();
    }

    void TearDown() override { close(sock); }

    std::string server() { return "127.0.0.1:" + std::to_string(port); }

    // One recv takes one datagram, so two messages can't come back joined. A timeout and an error
    // both give an empty string.
    std::string
    receive()
    {
        char     buf[4096];
        ssize_t  n = recv(sock, buf, sizeof(buf), 0);

        return n > 0 ? std::string(buf, n) : std::string();
    }

    // The cast is unchecked: it holds just for a log entry whose writer is hlv_syslog_writer.
    hlv_syslog_peer_t *
    peer(hlv_log_t *log)
    {
        return (hlv_syslog_peer_t *) log->wdata;
    }
};


TEST_F(SyslogTest, ParameterErrors)
{
    // Each pair is the error_log parameter and the message expected for it, without the position
    // text that at(1) appends.
    const std::vector<std::pair<std::string, std::string>>  cases = {
        { "syslog:", "unknown syslog parameter \"\"" },
        { "syslog:facility=local0", "no syslog server specified" },
        { "syslog:server=127.0.0.1,server=127.0.0.2",
          "duplicate syslog \"server\"" },
        { "syslog:server=127.0.0.1:99999",
          "invalid port in syslog server \"127.0.0.1:99999\"" },
        { "syslog:server=127.0.0.1,facility=local8",
          "unknown syslog facility \"local8\"" },
        { "syslog:server=127.0.0.1,facility=LOCAL0",
          "unknown syslog facility \"LOCAL0\"" },
        { "syslog:facility=user,server=127.0.0.1,facility=user",
          "duplicate syslog \"facility\"" },
        { "syslog:server=127.0.0.1,severity=err",
          "unknown syslog severity \"err\"" },
        { "syslog:severity=info,severity=info,server=127.0.0.1",
          "duplicate syslog \"severity\"" },
        { "syslog:server=127.0.0.1,tag=a-b",
          "syslog \"tag\" only allows alphanumeric characters and "
          "underscore" },
        { "syslog:server=127.0.0.1,tag=" + std::string(33, 'a'),
          "syslog tag length exceeds 32" },
        { "syslog:tag=a,tag=b,server=127.0.0.1", "duplicate syslog \"tag\"" },
        { "syslog:server=127.0.0.1,hostname",
          "unknown syslog parameter \"hostname\"" },
        { "syslog:server=127.0.0.1,nohostnames",
          "unknown syslog parameter \"nohostnames\"" },
    };

    for (const auto &c : cases) {
        // A fresh cycle for each case keeps the log targets and messages of one case out of the
        // next.
        hlv_test_cycle  t2;

        EXPECT_EQ(t2.parse("error_log " + c.first + ";"), HLV_CONF_ERROR)
            << c.first;
        EXPECT_EQ(t2.last(), c.second + t2.at(1)) << c.first;
        EXPECT_EQ(t2.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }
}


TEST_F(SyslogTest, DefaultsAndTags)
{
    hlv_log_t  *head = &t.cycle->new_log;

    ASSERT_EQ(t.parse("error_log syslog:server=127.0.0.1;"), HLV_CONF_OK)
        << t.last();
    EXPECT_EQ(head->writer, hlv_syslog_writer);
    EXPECT_EQ(head->file, nullptr);
    EXPECT_EQ(head->log_level, (hlv_uint_t) HLV_LOG_ERR);

    hlv_syslog_peer_t  *p = peer(head);

    // In the syslog numbering 23 is local7 and 6 is info. An error-log line takes its severity
    // from its own level instead: with these defaults an err line goes out as 23 * 8 + 3 = 187.
    EXPECT_EQ(p->facility, 23u);
    EXPECT_EQ(p->severity, 6u);
    EXPECT_EQ(std::string((char *) p->tag.data, p->tag.len), "halvo");
    EXPECT_EQ(hlv_inet_get_port(p->server.sockaddr), 514);
    // Parsing opens no socket; the descriptor appears with the first send.
    EXPECT_EQ(p->conn.fd, -1);
    EXPECT_EQ(p->nohostname, 0u);

    /* 32 characters of the allowed kinds pass, and so does none */
    std::string  tag = "Az09_" + std::string(27, 'x');

    // Five characters and 27 more make exactly 32, the longest tag accepted; ParameterErrors has
    // 33 refused.
    for (const std::string &tg : { tag, std::string() }) {
        hlv_test_cycle  t2;

        ASSERT_EQ(t2.parse("error_log syslog:server=127.0.0.1,tag=" + tg
                           + ",nohostname,severity=debug,facility=kern;"),
                  HLV_CONF_OK) << t2.last();

        hlv_syslog_peer_t  *p2 = peer(&t2.cycle->new_log);

        EXPECT_EQ(std::string((char *) p2->tag.data, p2->tag.len), tg);
        EXPECT_EQ(p2->nohostname, 1u);
        // Facility 0 is a real value, kern, so zero can't stand for "not given": the default 23
        // must not replace it.
        EXPECT_EQ(p2->facility, 0u);
        EXPECT_EQ(p2->severity, 7u);
    }
}


TEST_F(SyslogTest, OneDatagramPerLine)
{
    ASSERT_EQ(t.parse("error_log syslog:server=" + server()
                      + ",facility=local0,tag=t_1 info;"), HLV_CONF_OK)
        << t.last();

    hlv_log_error(HLV_LOG_WARN, &t.cycle->new_log, 0, "hello %d", 5);

    /* PRI: local0 (16) * 8 + warn (4); then the whole error-log line */
    std::string  d = receive();
    // regex_match has to cover the whole datagram, so a trailing newline after the text would fail
    // here. The day of the month is padded with a space, not a zero.
    std::regex   re("<132>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                    "testhost t_1: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                    "\\[warn\\] \\d+#0: hello 5");

    EXPECT_TRUE(std::regex_match(d, re)) << d;

    hlv_log_error(HLV_LOG_INFO, &t.cycle->new_log, 0, "second");
    d = receive();
    // The same target with another level: 16 * 8 + 6 = 134.
    EXPECT_EQ(d.substr(0, 5), "<134>");
    // The expected tail "#0: second" is ten characters long.
    EXPECT_EQ(d.substr(d.size() - 10), "#0: second") << d;

    hlv_test_cycle  t2;

    ASSERT_EQ(t2.parse("error_log syslog:nohostname,server=" + server()
                       + ";"), HLV_CONF_OK) << t2.last();
    hlv_log_error(HLV_LOG_ERR, &t2.cycle->new_log, 0, "bare");

    d = receive();
    // The tag follows the time directly, as nohostname leaves the host out, and 187 is local7 with
    // err.
    std::regex  bare("<187>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                     "halvo: \\d{4}/.* \\[error\\] \\d+#0: bare");
    EXPECT_TRUE(std::regex_match(d, bare)) << d;
}


TEST_F(SyslogTest, ChainOrderAndTheDefaultFile)
{
    hlv_log_t  *head = &t.cycle->new_log;

    ASSERT_EQ(t.parse("error_log f.log warn;\nerror_log syslog:server="
                      + server() + " info;"), HLV_CONF_OK) << t.last();

    /* the syslog target takes the head; the file target comes second */
    EXPECT_EQ(head->writer, hlv_syslog_writer);
    EXPECT_EQ(head->log_level, (hlv_uint_t) HLV_LOG_INFO);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->log_level, (hlv_uint_t) HLV_LOG_WARN);
    EXPECT_NE(head->next->file, nullptr);

    // A notice passes the info level of the syslog entry but not the warn level of the file entry.
    hlv_log_error(HLV_LOG_NOTICE, head, 0, "notice only");
    EXPECT_NE(receive().find("#0: notice only"), std::string::npos);

    /* a syslog-only configuration still gets the default file */
    hlv_test_cycle  t2;
    std::string     def = t2.prefix + "default.log";

    // The cycle borrows the buffer of def, so def has to live until the default log is open.
    t2.cycle->error_log.data = (u_char *) def.c_str();
    t2.cycle->error_log.len = def.size();

    ASSERT_EQ(t2.parse("error_log syslog:server=" + server() + ";"),
              HLV_CONF_OK);
    ASSERT_EQ(hlv_log_open_default(t2.cycle), HLV_OK);

    hlv_log_t  *file = hlv_log_get_file_log(&t2.cycle->new_log);

    ASSERT_NE(file, nullptr);
    EXPECT_NE(file, &t2.cycle->new_log);
    EXPECT_EQ(std::string((char *) file->file->name.data, file->file->name.len),
              def);
}


TEST_F(SyslogTest, AFailedSendDropsTheSocket)
{
    /* a port nobody reads: the refusal comes back on a later send */
    close(sock);
    // TearDown closes sock again; -1 keeps it from hitting a descriptor number that has since been
    // given to something else.
    sock = -1;

    ASSERT_EQ(t.parse("error_log syslog:server=" + server() + ";"),
              HLV_CONF_OK);

    hlv_syslog_peer_t  *p = peer(&t.cycle->new_log);
    u_char              msg[] = "x";
    ssize_t             n = 0;

    // The first send usually succeeds, since the refusal arrives afterwards and is reported by a
    // later call. Fifty tries 10 ms apart allow about half a second for it.
    for (int i = 0; i < 50 && n != HLV_ERROR; i++) {
        n = hlv_syslog_send(p, msg, 1);

        if (n != HLV_ERROR) {
            // A send that worked keeps its socket open for the next message.
            EXPECT_NE(p->conn.fd, -1);
            usleep(10000);
        }
    }

    EXPECT_EQ(n, HLV_ERROR);
    EXPECT_EQ(p->conn.fd, -1);

    /* and the next message makes a new one */
    EXPECT_EQ(hlv_syslog_send(p, msg, 1), 1);
    // The new socket carries no pending refusal, so this send succeeds although still nobody reads
    // the port.
    EXPECT_NE(p->conn.fd, -1);
}

} /* namespace */
