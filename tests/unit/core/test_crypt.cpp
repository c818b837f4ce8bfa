#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hlv_test_log.h"
#include "hlv_test_python.h"

/*
 * Stored values come from the tools that make password files: openssl
 * passwd, mkpasswd and python's hashlib.  A right password must give back
 * the stored value byte for byte, a wrong one something else.
 */

namespace {

/* the first line the command prints; the command is trusted test text */
std::string
sh(const std::string &cmd)
{
    std::string  out;
    FILE        *p = popen(cmd.c_str(), "r");
    int          ch;

    EXPECT_NE(p, nullptr) << cmd;

    while (p && (ch = fgetc(p)) != EOF && ch != '\n') {
        out += (char) ch;
    }

    if (p) {
        while (fgetc(p) != EOF) { /* void */ }
        EXPECT_EQ(pclose(p), 0) << cmd;
    }

    return out;
}

bool
have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null").c_str())
           == 0;
}

/* passwords as single-quoted shell words: none may contain a quote */
const std::vector<std::string>  PASSWORDS = {
    "", "a", "password", "0123456789abcdef", "0123456789abcdef0",
    "a rather long pass phrase of more than thirty-two bytes",
    "\xc3\xa4\xc3\xb6\xc3\xbc-utf8", "$apr1${SHA}",
};

struct Crypt : ::testing::Test {
    hlv_test_log  tl;
    hlv_pool_t   *pool = nullptr;

    void SetUp() override
    {
        pool = hlv_create_pool(1024, &tl.log);
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override { hlv_destroy_pool(pool); }

    std::string crypt(const std::string &key, const std::string &salt)
    {
        u_char  *out = nullptr;

        EXPECT_EQ(hlv_crypt(pool, (u_char *) key.c_str(),
                            (u_char *) salt.c_str(), &out),
                  HLV_OK)
            << salt;

        return out ? (char *) out : "";
    }

    /* the stored value checks with its password and not with another */
    void check(const std::string &key, const std::string &stored)
    {
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(crypt(key, stored), stored) << "password '" << key << "'";
        EXPECT_NE(crypt("x" + key, stored), stored) << stored;
    }
};


TEST_F(Crypt, Apr1FromOpenssl)
{
    for (const std::string &pw : PASSWORDS) {
        check(pw, sh("openssl passwd -apr1 '" + pw + "'"));
        check(pw, sh("openssl passwd -apr1 -salt 'a.b/c' '" + pw + "'"));
    }

    /* a salt of one character and one of eight */
    check("secret", sh("openssl passwd -apr1 -salt x secret"));
    check("secret", sh("openssl passwd -apr1 -salt 12345678 secret"));
}


TEST_F(Crypt, Apr1SaltIsAtMostEightCharacters)
{
    std::string  eight = sh("openssl passwd -apr1 -salt 12345678 secret");
    std::string  nine = "$apr1$123456789" + eight.substr(14);

    std::string  got = crypt("secret", nine);

    EXPECT_NE(got, nine);
    EXPECT_EQ(got, eight);

    /* without its "$" and hash the stored value still gives its salt */
    EXPECT_EQ(crypt("secret", "$apr1$12345678"), eight);
}


TEST_F(Crypt, SystemSchemes)
{
    /* MD5, SHA-256 and SHA-512 crypt go to the C library */
    for (const char *opt : { "-1", "-5", "-6" }) {
        for (const std::string &pw : PASSWORDS) {
            if (pw.empty() && opt[1] != '1') {
                /* openssl prints "<NULL>" for these; python makes them */
                continue;
            }

            check(pw, sh(std::string("openssl passwd ") + opt + " '" + pw
                         + "'"));
        }
    }

    std::vector<std::string>  empty = hlv_test_python(
        "import sys, warnings\n"
        "warnings.simplefilter(\"ignore\")\n"
        "import crypt\n"
        "for line in sys.stdin:\n"
        "    m = getattr(crypt, \"METHOD_\" + line.strip())\n"
        "    print(crypt.crypt(\"\", crypt.mksalt(m)))\n",
        { "SHA256", "SHA512", "MD5", "BLOWFISH" });

    for (const std::string &stored : empty) {
        check("", stored);
    }

    if (!have("mkpasswd")) {
        GTEST_SKIP() << "mkpasswd (package whois) is not installed";
    }

    for (const char *method : { "yescrypt", "bcrypt", "sha512crypt",
                                "descrypt" })
    {
        /* mkpasswd refuses an empty password; DES looks at 8 bytes only */
        check("pass-word", sh(std::string("mkpasswd -m ") + method
                              + " pass-word"));
    }
}


TEST_F(Crypt, Sha)
{
    const std::string  prog =
        "import sys, hashlib, base64\n"
        "for line in sys.stdin:\n"
        "    pw = bytes.fromhex(line.strip())\n"
        "    print(\"{SHA}\" + base64.b64encode("
        "hashlib.sha1(pw).digest()).decode())\n";

    std::vector<std::string>  in;

    for (const std::string &pw : PASSWORDS) {
        in.push_back(hlv_test_hex(pw));
    }

    std::vector<std::string>  out = hlv_test_python(prog, in);

    for (size_t i = 0; i < out.size(); i++) {
        check(PASSWORDS[i], out[i]);
        EXPECT_EQ(out[i].size(), 5u + 28);
    }

    /* whatever follows the prefix, the result is the password's digest */
    EXPECT_EQ(crypt("", "{SHA}"), "{SHA}2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}


TEST_F(Crypt, SaltedSha)
{
    /* salts of 0, 1, 4, 8 and 16 bytes; 0 is a plain digest */
    const std::string  prog =
        "import sys, hashlib, base64, os\n"
        "for line in sys.stdin:\n"
        "    hexpw, n = line.rstrip(\"\\n\").split(\" \")\n"
        "    pw, salt = bytes.fromhex(hexpw), os.urandom(int(n))\n"
        "    print(\"{SSHA}\" + base64.b64encode("
        "hashlib.sha1(pw + salt).digest() + salt).decode())\n";

    std::vector<std::string>  in;
    std::vector<std::string>  pws;

    for (const std::string &pw : PASSWORDS) {
        for (const char *n : { "0", "1", "4", "8", "16" }) {
            in.push_back(hlv_test_hex(pw) + " " + n);
            pws.push_back(pw);
        }
    }

    std::vector<std::string>  out = hlv_test_python(prog, in);

    for (size_t i = 0; i < out.size(); i++) {
        check(pws[i], out[i]);
    }
}


TEST_F(Crypt, MalformedSaltedShaIsUnsalted)
{
    std::string  plain = "{SSHA}2jmj7l5rSw0yVb/vlWAYkK/YBwk=";

    /* not base64, too short for a digest, and empty: no salt is taken */
    for (const char *stored : { "{SSHA}!!!!", "{SSHA}AAAA", "{SSHA}" }) {
        EXPECT_EQ(crypt("", stored), plain) << stored;
    }
}


TEST_F(Crypt, Plain)
{
    for (const std::string &pw : PASSWORDS) {
        check(pw, "{PLAIN}" + pw);
    }

    EXPECT_EQ(crypt("", "{PLAIN}anything"), "{PLAIN}");
}


TEST_F(Crypt, PrefixesAreCaseSensitive)
{
    std::string  sha = crypt("pw", "{SHA}");

    /* these go to the C library, which cannot make anything of them */
    for (const char *stored : { "{sha}", "{Plain}pw", "$APR1$salt$" }) {
        std::string  got = crypt("pw", stored);

        EXPECT_NE(got, sha);
        EXPECT_NE(got, stored);
        EXPECT_NE(got, "{PLAIN}pw");
        EXPECT_NE(got.substr(0, 6), "$apr1$");
    }
}


TEST(CryptTo64, LowGroupsFirst)
{
    struct {
        uint32_t     v;
        size_t       n;
        const char  *want;
    } cases[] = {
        { 0, 4, "...." },
        { 63, 1, "z" },
        { 64, 2, "./" },
        { 0xffffff, 4, "zzzz" },
        /* bits above n groups are dropped */
        { 0xfff, 1, "z" },
        { 1 | 2 << 6 | 3 << 12 | 4 << 18, 4, "/012" },
    };

    for (auto &t : cases) {
        u_char  buf[8];
        u_char *p = hlv_crypt_to64(buf, t.v, t.n);

        EXPECT_EQ(std::string((char *) buf, p - buf), t.want);
    }
}

} // namespace
