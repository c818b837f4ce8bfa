/*
 * Feeds byte strings to the library's base64, URI, HTML, JSON, log, UTF-8 and hex routines and
 * compares the results with fixed tables or with what Python makes of the same bytes. Inputs for
 * Python travel as hex, one per line, and its answers come back as hex, so newlines, spaces and
 * NUL bytes survive the trip. Small wrappers turn the pointer-and-length calls into std::string
 * calls; several fill the output with '#' and check that the byte past the allowed room still
 * holds it. Encoders that can measure are called twice, with a NULL destination and then to write,
 * and both results must fit together.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_python.h"

/*
 * Python (base64, urllib.parse, json, html, bytes.decode) is the oracle
 * where it agrees with these encoders.  Where they differ on purpose:
 *
 * - base64 decoding: padding is optional, everything after the first '='
 *   is ignored, the leftover low bits of the last character are not
 *   checked; python's validating decoder requires correct padding.
 * - escaping: the refresh class escapes '~', which python always keeps;
 *   the memcached class keeps bytes 0x7F-0xFF, which python escapes.
 * - unescaping: a '%' not followed by a hex digit is dropped (the byte
 *   after it is kept), "%" + hex digit + non-hex drops all three bytes and
 *   an escape cut off by the end is dropped; python keeps all of these.
 *   Modes 1 and 2 stop after '?', mode 2 keeps escapes of bytes up to '%'
 *   and from 0x7F as they came.
 * - HTML: the single quote is copied; python writes &#x27;.
 * - JSON: \u00XX uses upper-case hex (python lower-case); bytes 0x80-0xFF
 *   are copied whatever they are (python works on valid text only).
 * - UTF-8: a continuation byte only needs its top bit set (0xC0-0xFF pass),
 *   surrogates and values above 0x10FFFF are returned as values (callers
 *   judge them), and leads 0xF8-0xFF count as four-byte leads (their low
 *   three bits); python's strict decoder rejects all of these.
 */

namespace {

// Copies by length, so embedded NUL bytes are kept and the result no longer depends on the buffer
// that s points into.
std::string
S(const hlv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// Only a view: nothing is copied, so the string must outlive the returned value and must not be
// resized meanwhile. The cast drops const, hence the result is meant to be passed as a source.
hlv_str_t
T(const std::string &s)
{
    return { s.size(), (u_char *) s.data() };
}

// Each input line is split at spaces: the last field is the hex of the bytes, the fields before it
// reach F as extra string arguments. "3 4142" calls F(b"AB", "3"). Only the call of F is inside
// the try, so an exception there costs one line, printed as E, and the output keeps one line per
// input.
const std::string  PY_PROLOGUE =
    "import sys, base64, urllib.parse, json, html\n"
    "for line in sys.stdin:\n"
    "    x = line.rstrip(\"\\n\").split(\" \")\n"
    "    b = bytes.fromhex(x[-1])\n"
    "    try:\n"
    "        print(F(b, *x[:-1]).hex())\n"
    "    except Exception:\n"
    "        print(\"E\")\n";

/* F(b, *args) is defined by the caller, the loop above applies it */
std::vector<std::string>
py(const std::string &f, const std::vector<std::string> &lines)
{
    // The caller's code goes in front of the prologue although its lambdas use modules that the
    // prologue imports. That works because Python looks the names up when F is called, by which
    // time the imports have run.
    std::vector<std::string>  out = hlv_test_python(f + "\n" + PY_PROLOGUE,
                                                    lines);
    for (std::string &o : out) {
        // The failure mark is left as it is, since a single E is not a pair of hex digits and
        // cannot be converted back.
        if (o != "E") {
            o = hlv_test_unhex(o);
        }
    }

    return out;
}

// The generator is seeded by the caller and mt19937 is fully specified by the standard, so a given
// seed gives the same strings on each run and a failing index can be reproduced.
std::vector<std::string>
random_strings(size_t count, size_t maxlen, unsigned seed)
{
    std::mt19937               rnd(seed);
    std::vector<std::string>   v;

    for (size_t i = 0; i < count; i++) {
        // Lengths cycle through 0 to maxlen instead of being random. With 300 strings and a
        // maximum of 40, each length comes up at least seven times, among them the empty string
        // and each remainder modulo 3 that base64 treats differently.
        std::string  s(i % (maxlen + 1), '\0');
        for (char &c : s) {
            c = (char) (rnd() & 0xff);
        }
        v.push_back(s);
    }

    return v;
}

// Byte i stands at index i, which lets callers cut ranges by value: substr(0, 0x80) is the ASCII
// half and substr(0x7f) is 0x7F to 0xFF.
std::string
all_bytes()
{
    std::string  s(256, '\0');

    for (int i = 0; i < 256; i++) {
        s[i] = (char) i;
    }

    return s;
}

std::string
encode(const std::string &in, bool url)
{
    // One byte more than the announced length, as a sentinel. The unpadded URL form may end
    // earlier, so the result is cut by dst.len and not by the buffer size.
    std::string  out(hlv_base64_encoded_length(in.size()) + 1, '#');
    hlv_str_t    src = T(in), dst = { 0, (u_char *) out.data() };

    if (url) {
        hlv_encode_base64url(&dst, &src);
    } else {
        hlv_encode_base64(&dst, &src);
    }

    /* never beyond the room the caller was told to give */
    EXPECT_EQ(out.back(), '#');
    return S(dst);
}

/* the decoded text, or "E" on failure */
std::string
decode(const std::string &in, bool url)
{
    std::string  out(hlv_base64_decoded_length(in.size()) + 1, '#');
    // The odd starting length is a marker: a decoder that fails must not have touched it, which is
    // checked below before "E" is returned.
    hlv_str_t    src = T(in), dst = { 12345, (u_char *) out.data() };
    hlv_int_t    rc;

    rc = url ? hlv_decode_base64url(&dst, &src) : hlv_decode_base64(&dst, &src);

    EXPECT_EQ(out.back(), '#');

    if (rc != HLV_OK) {
        EXPECT_EQ(rc, HLV_ERROR);
        EXPECT_EQ(dst.len, 12345u) << "length left alone on failure";
        return "E";
    }

    return S(dst);
}


TEST(Base64, KnownValuesAndErrors)
{
    // Four bytes are 32 bits, which take six characters of six bits, the last one filled up with
    // zeros; the standard form then pads to eight. Five bytes take seven characters and one '='.
    EXPECT_EQ(encode("abcd", false), "YWJjZA==");
    EXPECT_EQ(encode("abcd", true), "YWJjZA");
    EXPECT_EQ(encode("abcde", false), "YWJjZGU=");
    EXPECT_EQ(encode("abcde", true), "YWJjZGU");
    EXPECT_EQ(encode("", false), "");
    EXPECT_EQ(encode("\xfb\xff", false), "+/8=");
    EXPECT_EQ(encode("\xfb\xff", true), "-_8");

    // In "YWJjZ" the fifth character carries six bits, too few for a byte, so any length of 4k + 1
    // fails. In "YR==" the bits are 011000 010001: the first eight make 'a' and the remaining 0001
    // is ignored. The bytes FB FF split into 62, 63 and 60, which is why they show the two
    // characters that differ between the alphabets.
    struct {
        const char  *in;
        bool         url;
        const char  *out;
    } cases[] = {
        { "YWJjZA", false, "abcd" },
        { "YWJjZA==", false, "abcd" },
        { "YWJjZ", false, "E" },            /* 4k + 1 characters */
        { "YWJjZ===", false, "E" },         /* 4k + 1 before the '=' */
        { "Y", true, "E" },
        { "YW=Jj", false, "a" },            /* the rest after '=' is ignored */
        { "YQ==garbage!", false, "a" },
        { "YR==", false, "a" },             /* leftover bits not checked */
        { "=", false, "" },
        { "", true, "" },
        { "+/8=", false, "\xfb\xff" },
        { "-_8", true, "\xfb\xff" },
        { "-_8", false, "E" },              /* each alphabet only its own */
        { "+/8", true, "E" },
        { "YW Jj", false, "E" },
        { "YWJj\n", false, "E" },
        { "YWJj\x80", true, "E" },
    };

    for (auto &c : cases) {
        EXPECT_EQ(decode(c.in, c.url), c.out) << c.in << " url " << c.url;
    }

    // The explicit length keeps the NUL inside the text. Built from a plain literal the string
    // would end at "YW" and decode to "a".
    EXPECT_EQ(decode(std::string("YW\0j", 4), false), "E");
}


TEST(Base64, MatchesPython)
{
    std::vector<std::string>  in = random_strings(300, 40, 1);
    std::vector<std::string>  lines;

    in.push_back(all_bytes());

    for (const std::string &s : in) {
        lines.push_back(hlv_test_hex(s));
    }

    // Python pads both forms, so the '=' signs are stripped for the URL alphabet, whose encoder
    // here writes none.
    std::vector<std::string>  std_out = py(
        "F = lambda b: base64.b64encode(b)", lines);
    std::vector<std::string>  url_out = py(
        "F = lambda b: base64.urlsafe_b64encode(b).rstrip(b\"=\")", lines);

    // The sizes are asserted before indexing: if the script ended early, the loop would read past
    // the end of the shorter vector.
    ASSERT_EQ(std_out.size(), in.size());
    ASSERT_EQ(url_out.size(), in.size());

    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(encode(in[i], false), std_out[i]) << i;
        EXPECT_EQ(encode(in[i], true), url_out[i]) << i;
        EXPECT_EQ(decode(std_out[i], false), in[i]) << i;
        EXPECT_EQ(decode(url_out[i], true), in[i]) << i;
    }

    /* python's validating decoder agrees on what it accepts and refuses */
    std::vector<std::string>  texts = {
        "YWJj", "YWJjZA==", "YWJjZGU=", "", "////", "++++", "Zm9v!", "Zm9v YmFy",
        "Zm9-", "Zm9_", "Zm9vYg", "Zm9vYmE", "Zg==", "Z===",
    };
    lines.clear();

    for (const std::string &t : texts) {
        lines.push_back(hlv_test_hex(t));
    }

    std::vector<std::string>  dec = py(
        "F = lambda b: base64.b64decode(b, validate=True)", lines);
    ASSERT_EQ(dec.size(), texts.size());

    for (size_t i = 0; i < texts.size(); i++) {
        // These two texts are the deliberate exception, so the expected values are written out by
        // hand and the common comparison is skipped. Six characters give 36 bits, four bytes and
        // four bits left over; seven give 42 bits, five bytes and two left over.
        if (texts[i] == "Zm9vYg" || texts[i] == "Zm9vYmE") {
            /* unpadded: python refuses, padding is optional here */
            EXPECT_EQ(dec[i], "E");
            EXPECT_EQ(decode(texts[i], false), texts[i] == "Zm9vYg" ? "foob"
                                                                    : "fooba");
            continue;
        }

        EXPECT_EQ(decode(texts[i], false), dec[i]) << texts[i];
    }
}


// With a NULL destination the encoder returns how many bytes need escaping, otherwise the end of
// what it wrote, cast to an integer. Each escaped byte grows from one to three, so "a b" has a
// count of 1 and needs 3 + 2 * 1 = 5 bytes. The buffer is sized for the worst case, all bytes
// escaped.
std::string
escape_uri(const std::string &in, hlv_uint_t type)
{
    std::string  out(in.size() * 3 + 1, '#');
    uintptr_t    n = hlv_escape_uri(NULL, (u_char *) in.data(), in.size(), type);
    u_char      *end;

    end = (u_char *) hlv_escape_uri((u_char *) out.data(),
                                    (u_char *) in.data(), in.size(), type);

    EXPECT_EQ((size_t) (end - (u_char *) out.data()), in.size() + 2 * n)
        << "measured room is exact, type " << type;

    return std::string(out.data(), end - (u_char *) out.data());
}


TEST(EscapeUri, EveryClassMatchesPython)
{
    std::string  all = all_bytes();
    // The last class is compared on ASCII only, because Python escapes bytes from 0x80 up while
    // this class copies them. Those are checked separately further down.
    std::string  ascii = all.substr(0, 0x80);

    /* the safe sets python needs to give each class (\x27 is the quote) */
    const std::string  f =
        "safe = [\"!$&\\x27()*+,/:;=@[]\", \"!$\\x27()*,/:=@[]\", \"\",\n"
        "        \"!$&()*+,/:;=?@[]\", \"!#$%&()*+,/:;=?@[]}\",\n"
        "        \"\".join(chr(c) for c in range(0x21, 0x80) if c != 0x25)]\n"
        "F = lambda b, t: urllib.parse.quote_from_bytes(b, safe[int(t)])"
        ".encode()\n";

    std::vector<std::string>  lines;

    // The number sent in front of the hex picks the entry of the list in the Python code, so the
    // order of that list must follow the numeric values of the escape classes.
    for (int t = 0; t <= 5; t++) {
        lines.push_back(std::to_string(t) + " "
                        + hlv_test_hex(t == 5 ? ascii : all));
    }

    std::vector<std::string>  out = py(f, lines);
    ASSERT_EQ(out.size(), 6u);

    for (hlv_uint_t t = 0; t <= 4; t++) {
        std::string  want = out[t];

        if (t == HLV_ESCAPE_REFRESH) {
            // Python leaves '~' alone in each class, so its answer has exactly one here to patch,
            // since the input holds each byte value once.
            want.replace(want.find('~'), 1, "%7E");
        }

        EXPECT_EQ(escape_uri(all, t), want) << "type " << t;
    }

    EXPECT_EQ(escape_uri(ascii, HLV_ESCAPE_MEMCACHED), out[5]);
    EXPECT_EQ(escape_uri(all.substr(0x7f), HLV_ESCAPE_MEMCACHED),
              all.substr(0x7f));
    // A type number past the last class gives the same result as the memcached class.
    EXPECT_EQ(escape_uri(all, 6), escape_uri(all, HLV_ESCAPE_MEMCACHED));
}


TEST(EscapeUri, ClassDifferences)
{
    // The rows show where the classes part: '?' is escaped by the plain URI class but kept by the
    // HTML one, the single quote the other way round. The refresh class keeps '%', so escapes
    // already present in its input are not escaped again.
    struct {
        hlv_uint_t   type;
        std::string  in;
        std::string  out;
    } cases[] = {
        { HLV_ESCAPE_URI, "a b&c+d", "a%20b&c+d" },
        { HLV_ESCAPE_ARGS, "a b&c+d;e=f", "a%20b%26c%2Bd%3Be=f" },
        { HLV_ESCAPE_URI_COMPONENT, "/a-b.c_d~e", "%2Fa-b.c_d~e" },
        { HLV_ESCAPE_URI, "?'", "%3F'" },
        { HLV_ESCAPE_HTML, "?'", "?%27" },
        { HLV_ESCAPE_REFRESH, "#%}~'", "#%}%7E%27" },
        { HLV_ESCAPE_MEMCACHED, "a b%\x7f\xe9", "a%20b%25\x7f\xe9" },
        { HLV_ESCAPE_URI, "\xe9\x7f", "%E9%7F" },
        { HLV_ESCAPE_URI, "", "" },
    };

    for (auto &c : cases) {
        EXPECT_EQ(escape_uri(c.in, c.type), c.out) << c.in;
    }

    EXPECT_EQ(hlv_escape_uri(NULL, (u_char *) "", 0, HLV_ESCAPE_URI), 0u);
}


// The decoder moves both pointers, so a result is the text written plus the number of source bytes
// used, which is less than the input when a mode stops at '?'.
struct unescaped {
    std::string  out;
    size_t       consumed;
};

unescaped
unescape(const std::string &in, hlv_uint_t type)
{
    // Decoding never lengthens the text, so the input size is room enough and the extra byte is
    // the sentinel.
    std::string  buf(in.size() + 1, '#');
    u_char      *dst = (u_char *) buf.data(), *src = (u_char *) in.data();

    hlv_unescape_uri(&dst, &src, in.size(), type);

    EXPECT_EQ(buf.back(), '#');

    return { std::string(buf.data(), (char *) dst - buf.data()),
             (size_t) (src - (u_char *) in.data()) };
}


TEST(UnescapeUri, ModesAndBrokenEscapes)
{
    // A '?' ends modes 1 and 2 whether it came plain or as an escape: "/a%3Fb?c" stops after five
    // bytes with "/a?". In mode 2 "%26" becomes '&', but "%20" and "%25" stay, and a kept escape
    // keeps the case of its digits, as "%fF" shows. Dropped bytes still count as consumed: "%4z"
    // yields nothing and uses three.
    struct {
        std::string  in;
        hlv_uint_t   type;
        std::string  out;
        size_t       consumed;
    } cases[] = {
        { "/a%3Fb?c", HLV_UNESCAPE_URI, "/a?", 5 },
        { "/a%3fb?c", HLV_UNESCAPE_REDIRECT, "/a?", 5 },
        { "/a?b%41", HLV_UNESCAPE_URI, "/a?", 3 },
        { "/a?b%41", HLV_UNESCAPE_REDIRECT, "/a?", 3 },
        { "/a?b%41", 0, "/a?bA", 7 },
        { "/a%3Fb", 0, "/a?b", 6 },
        { "%41%2F", HLV_UNESCAPE_REDIRECT, "A/", 6 },
        { "%20%25%26", HLV_UNESCAPE_REDIRECT, "%20%25&", 9 },
        { "%7e%7F%fF%0a", HLV_UNESCAPE_REDIRECT, "~%7F%fF%0a", 12 },
        { "%20%25%7F%00", HLV_UNESCAPE_URI, std::string(" %\x7f\0", 4), 12 },
        { "%zz", 0, "zz", 3 },
        { "%4z", 0, "", 3 },
        { "a%4zb", HLV_UNESCAPE_REDIRECT, "ab", 5 },
        { "%%41", 0, "%41", 4 },            /* the second '%' is copied as is */
        { "ab%4", 0, "ab", 4 },             /* cut off by the end */
        { "ab%", HLV_UNESCAPE_URI, "ab", 3 },
        { "", HLV_UNESCAPE_URI, "", 0 },
    };

    for (auto &c : cases) {
        unescaped  u = unescape(c.in, c.type);
        EXPECT_EQ(u.out, c.out) << c.in << " type " << c.type;
        EXPECT_EQ(u.consumed, c.consumed) << c.in << " type " << c.type;
    }
}


TEST(UnescapeUri, InPlace)
{
    // An array and not a pointer to a literal, since the text is overwritten where it stands.
    char     text[] = "/x%20y%41%2Fz?q%41";
    u_char  *dst = (u_char *) text, *src = (u_char *) text;

    hlv_unescape_uri(&dst, &src, sizeof(text) - 1, HLV_UNESCAPE_REDIRECT);

    EXPECT_EQ(std::string(text, (char *) dst - text), "/x%20yA/z?");
    // The source stopped after 14 bytes while only 10 were written. Because the write position
    // never overtakes the read position, the query behind the '?' is still intact, up to the final
    // NUL that was not part of the length.
    EXPECT_EQ(std::string((char *) src), "q%41");
}


TEST(UnescapeUri, DecodeAllMatchesPython)
{
    std::mt19937               rnd(5);
    std::vector<std::string>   in, lines;
    static const char          hex[] = "0123456789abcdefABCDEF";

    /* valid escapes of every byte in both cases, mixed with plain bytes */
    for (int i = 0; i < 200; i++) {
        std::string  s;
        size_t       n = rnd() % 30;

        while (n--) {
            if (rnd() % 2) {
                s += '%';
                // The table holds 22 digits, the letters in both cases, so an escape may mix them,
                // as in "%aF".
                s += hex[rnd() % 22];
                s += hex[rnd() % 22];
            } else {
                char  c = (char) (rnd() & 0xff);
                // A bare '%' would start a broken escape, and those are treated differently by
                // Python, so it is replaced.
                s += c == '%' ? 'x' : c;
            }
        }

        in.push_back(s);
        lines.push_back(hlv_test_hex(s));
    }

    std::vector<std::string>  out = py(
        "F = lambda b: urllib.parse.unquote_to_bytes(b)", lines);
    ASSERT_EQ(out.size(), in.size());

    for (size_t i = 0; i < in.size(); i++) {
        unescaped  u = unescape(in[i], 0);
        EXPECT_EQ(u.out, out[i]) << hlv_test_hex(in[i]);
        EXPECT_EQ(u.consumed, in[i].size());
    }
}


/* measures, writes, and checks that the measure was exact */
std::string
escape_with(uintptr_t (*escape)(u_char *, u_char *, size_t),
    const std::string &in)
{
    std::string  out(in.size() * 6 + 1, '#');
    uintptr_t    n = escape(NULL, (u_char *) in.data(), in.size());
    u_char      *end;

    end = (u_char *) escape((u_char *) out.data(), (u_char *) in.data(),
                            in.size());

    // Unlike the URI encoder, the measuring call here returns the extra bytes themselves, since
    // escapes differ in length. For <"&> that is 19 written minus 4 read, so 15.
    EXPECT_EQ((size_t) (end - (u_char *) out.data()), in.size() + n);
    EXPECT_EQ(out.back(), '#');
    return std::string(out.data(), end - (u_char *) out.data());
}

std::string
escape_html(const std::string &in)
{
    return escape_with(hlv_escape_html, in);
}

std::string
escape_json(const std::string &in)
{
    return escape_with(hlv_escape_json, in);
}


TEST(EscapeHtmlJson, MatchPython)
{
    std::string  all = all_bytes();
    std::string  no_quote = all;
    // Python must be able to decode this as UTF-8, hence only valid sequences follow the ASCII
    // half. The tail holds a literal backslash and "u0041", which must come out with the backslash
    // doubled and not be taken for a finished escape.
    std::string  text = all.substr(0, 0x80)
                        + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\u0041";

    no_quote.erase(no_quote.find('\''), 1);

    // Latin-1 maps each byte to the code point of the same number and back, so all byte values can
    // pass through Python's text-only html.escape.
    std::vector<std::string>  html_out = py(
        "F = lambda b: html.escape(b.decode(\"latin-1\"))"
        ".encode(\"latin-1\")", { hlv_test_hex(no_quote) });
    ASSERT_EQ(html_out.size(), 1u);
    EXPECT_EQ(escape_html(no_quote), html_out[0]);
    EXPECT_EQ(escape_html("a'b"), "a'b");
    EXPECT_EQ(escape_html("<\"&>"), "&lt;&quot;&amp;&gt;");

    /* python writes \u00xx in lower case, these escapes in upper case */
    std::vector<std::string>  json_out = py(
        "import re\n"
        "up = lambda m: m.group(0).upper().replace(\"\\\\U\", \"\\\\u\")\n"
        "F = lambda b: re.sub(r\"(?<!\\\\)\\\\u00[0-9a-f]{2}\", up,"
        " json.dumps(b.decode(), ensure_ascii=False)[1:-1]).encode()",
        { hlv_test_hex(text) });
    ASSERT_EQ(json_out.size(), 1u);
    EXPECT_EQ(escape_json(text), json_out[0]);

    /* and python reads back exactly what went in */
    std::vector<std::string>  back = py(
        "F = lambda b: json.loads(b\"\\\"\" + b + b\"\\\"\").encode()",
        { hlv_test_hex(escape_json(text)) });
    ASSERT_EQ(back.size(), 1u);
    // Python's JSON reader refuses raw control characters inside a string, so a control byte that
    // was left unescaped would come back as "E".
    EXPECT_EQ(back[0], text);

    EXPECT_EQ(escape_json("\x01\x1f\x7f"), "\\u0001\\u001F\x7f");
    EXPECT_EQ(escape_json("\x0b\x08\x0c"), "\\u000B\\b\\f");
    EXPECT_EQ(escape_json("\xff\xc3"), "\xff\xc3");
}


// The room is passed as an end pointer and the byte just behind it is the sentinel. No NUL is
// expected after the text, so the returned end gives the length.
std::string
escape_log(const std::string &in, size_t room)
{
    std::string  out(room + 1, '#');
    u_char      *end;

    end = hlv_escape_log_text((u_char *) out.data(),
                              (u_char *) out.data() + room,
                              (u_char *) in.data(), in.size());

    EXPECT_EQ(out[room], '#');
    return std::string(out.data(), end - (u_char *) out.data());
}


TEST(EscapeLogText, PrintableKeptTheRestAsHex)
{
    std::string  all = all_bytes();
    std::string  expected;

    for (unsigned char ch : all) {
        if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
            expected += (char) ch;
        } else {
            // Four characters and the NUL that snprintf adds.
            char  hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", ch);
            expected += hex;
        }
    }

    EXPECT_EQ(escape_log(all, 4096), expected);
    EXPECT_EQ(escape_log("http://a/\r\nX: \"y\"", 100),
              "http://a/\\x0d\\x0aX: \\x22y\\x22");

    /* short of room it stops before an escape rather than split it */
    EXPECT_EQ(escape_log("ab\ncd", 5), "ab");
    EXPECT_EQ(escape_log("ab\ncd", 6), "ab\\x0a");
    // Plain characters also stop once fewer than four bytes are left, the size of an escape. After
    // "abc" three of the six bytes remain, so 'd' is not written although it would fit.
    EXPECT_EQ(escape_log("abcdefgh", 6), "abc");
    EXPECT_EQ(escape_log("", 0), "");
}


TEST(Utf8, DecodeCases)
{
    // n is separate from the string so that a sequence can be cut while its missing bytes still
    // lie behind it. The advance tells the outcomes apart: a bad lead moves one byte, a broken
    // sequence stops at the byte that broke it, an overlong form is passed whole, and an
    // incomplete one moves nothing so the caller can retry with more input. For C3 A9 the value is
    // 3 * 64 + 0x29 = 0xE9.
    struct {
        std::string  in;
        size_t       n;
        uint32_t     cp;
        size_t       advance;
    } cases[] = {
        { "\xc3\xa9", 2, 0xe9, 2 },
        { "\xc2\x80", 2, 0x80, 2 },
        { "\xe2\x82\xac", 3, 0x20ac, 3 },
        { "\xe0\xa0\x80", 3, 0x800, 3 },
        { "\xf0\x9f\x98\x80", 4, 0x1f600, 4 },
        { "\xf0\x90\x80\x80", 4, 0x10000, 4 },
        { "\xc0\x80", 2, HLV_UTF8_INVALID, 1 },           /* lead below C2 */
        { "\xc1\xbf", 2, HLV_UTF8_INVALID, 1 },
        { "\x80", 1, HLV_UTF8_INVALID, 1 },
        { "\xbf\x80", 2, HLV_UTF8_INVALID, 1 },
        { "\xe0\x80\x80", 3, HLV_UTF8_INVALID, 3 },       /* overlong */
        { "\xe0\x9f\xbf", 3, HLV_UTF8_INVALID, 3 },
        { "\xf0\x8f\xbf\xbf", 4, HLV_UTF8_INVALID, 4 },
        { "\xf8\x88\x80\x80", 4, HLV_UTF8_INVALID, 1 },       /* lead above F4 */
        { "\xed\xa0\x80", 3, 0xd800, 3 },                 /* surrogates pass */
        { "\xed\xbf\xbf", 3, 0xdfff, 3 },
        { "\xf4\x90\x80\x80", 4, 0x110000, 4 },           /* caller judges */
        { "\xf7\xbf\xbf\xbf", 4, HLV_UTF8_INVALID, 1 },
        { "\xf5\x80\x80\x80", 4, HLV_UTF8_INVALID, 1 },
        { "\xff\xd0\x96", 3, HLV_UTF8_INVALID, 1 },
        { "\xc3\xc3", 2, HLV_UTF8_INVALID, 1 },           /* 10xxxxxx only */
        { "\xe9\xd0\x96", 3, HLV_UTF8_INVALID, 1 },
        { "\xc3\x41", 2, HLV_UTF8_INVALID, 1 },           /* the breaker is left */
        { "\xe2\x41\x82", 3, HLV_UTF8_INVALID, 1 },
        { "\xf0\x9f\x98\x41", 4, HLV_UTF8_INVALID, 3 },
        { "\xe2\x41", 2, HLV_UTF8_INVALID, 1 },           /* broken, not cut */
        { "\xe2\x82", 2, HLV_UTF8_INCOMPLETE, 0 },        /* truncated */
        { "\xe2\x82\xac", 2, HLV_UTF8_INCOMPLETE, 0 },
        { "\xf0\x9f\x98", 3, HLV_UTF8_INCOMPLETE, 0 },
        { "\xc3", 1, HLV_UTF8_INCOMPLETE, 0 },
        { "\xff", 1, HLV_UTF8_INVALID, 1 },
    };

    for (auto &c : cases) {
        u_char  *p = (u_char *) c.in.data();

        EXPECT_EQ(hlv_utf8_decode(&p, c.n), c.cp) << hlv_test_hex(c.in);
        EXPECT_EQ((size_t) (p - (u_char *) c.in.data()), c.advance)
            << hlv_test_hex(c.in);
    }
}


TEST(Utf8, DecodeAgreesWithPython)
{
    // The probes lie on both sides of the limits that matter for the second byte: 0x80, 0x90 and
    // 0xA0 are where overlong forms, surrogates and too large values begin or end.
    static const u_char  probe[] = { 0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90,
                                     0x9f, 0xa0, 0xbf, 0xc0, 0xff };
    std::vector<std::string>  in, lines;

    for (unsigned lead = 0x80; lead < 0x100; lead++) {
        // Each lead gets as many following bytes as its sequence length asks for, so the inputs
        // are never cut short and the decoder has no reason to report an incomplete one.
        size_t  len = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
        size_t  total = 1;

        for (size_t i = 0; i < len; i++) {
            total *= sizeof(probe);
        }

        // k is read as a number in base 11, one digit per following byte. With two bytes, k = 25
        // gives digits 3 and 2, hence 0x80 and then 0x7F. Running k to 11 to the power of len
        // covers each combination once.
        for (size_t k = 0; k < total; k++) {
            std::string  s(1, (char) lead);
            size_t       j = k;

            for (size_t i = 0; i < len; i++) {
                s += (char) probe[j % sizeof(probe)];
                j /= sizeof(probe);
            }

            in.push_back(s);
            lines.push_back(hlv_test_hex(s));
        }
    }

    std::vector<std::string>  out = py(
        "F = lambda b: ord(b.decode()).to_bytes(4, \"big\")", lines);
    ASSERT_EQ(out.size(), in.size());

    size_t  agreed = 0;

    for (size_t i = 0; i < in.size(); i++) {
        u_char    *p = (u_char *) in[i].data();
        uint32_t   cp = hlv_utf8_decode(&p, in[i].size());

        if (out[i] != "E") {
            uint32_t  want = 0;

            // Python sends the code point as four big-endian bytes, put together again here.
            for (unsigned char c : out[i]) {
                want = want << 8 | c;
            }

            EXPECT_EQ(cp, want) << hlv_test_hex(in[i]);
            EXPECT_EQ(p, (u_char *) in[i].data() + in[i].size());
            agreed++;
            continue;
        }

        if (cp == HLV_UTF8_INVALID) {
            continue;
        }

        /* python refuses, the decoder returns a value: only for these */
        EXPECT_TRUE(cp > 0x10ffff
                    || (cp >= 0xd800 && cp <= 0xdfff))
            << hlv_test_hex(in[i]) << " gave " << cp;
    }

    // Guards against a run in which both sides refuse nearly everything and the comparison proves
    // nothing. Leads C2 to DF with the six continuation probes alone give 30 * 6 = 180 accepted
    // inputs.
    EXPECT_GT(agreed, 500u);
}


TEST(Utf8, Length)
{
    // One bad or cut sequence anywhere changes the meaning of the whole result from characters to
    // bytes: "ab" with two bytes of a three-byte character gives 4. Surrogates still count as one
    // character, values above 0x10FFFF do not.
    struct {
        std::string  in;
        size_t       len;
    } cases[] = {
        { "a\xc3\xa9", 2 },
        { "a\xff", 2 },                     /* invalid: the byte count */
        { "h\xc3\xa9llo \xe2\x82\xac\xf0\x9f\x98\x80", 8 },
        { "ab\xe2\x82", 4 },                /* truncated at the end */
        { "\xc0\x80xyz", 5 },
        { "\xed\xa0\x80", 1 },
        { "\xf4\x90\x80\x80z", 5 },         /* above 0x10FFFF */
        { "", 0 },
    };

    for (auto &c : cases) {
        EXPECT_EQ(hlv_utf8_length((u_char *) c.in.data(), c.in.size()), c.len)
            << hlv_test_hex(c.in);
    }
}


TEST(Utf8, BoundedCopy)
{
    // n counts characters including the final NUL, while len counts source bytes. With n = 3 the
    // copy holds two characters, here three bytes, and then the NUL. The literal is split before
    // "b" because a hex escape would otherwise take that letter as another digit.
    struct {
        std::string  src;
        size_t       n;
        size_t       len;
        std::string  out;                   /* up to the returned pointer */
        bool         nul;                   /* a NUL stands there */
    } cases[] = {
        { "a\xc3\xa9\xe2\x82\xac" "b", 10, 7, "a\xc3\xa9\xe2\x82\xac" "b", true },
        { "a\xc3\xa9\xe2\x82\xac" "b", 3, 7, "a\xc3\xa9", true },
        { "a\xc3\xa9\xe2\x82\xac" "b", 1, 7, "", true },
        { std::string("ab\0cd", 5), 10, 5, "ab", true },
        { "ab\xff" "cd", 10, 5, "ab", true },
        { "ab\xc0\x80", 10, 4, "ab", true },
        { "a\xe2\x82\xac", 10, 3, "a", true },     /* incomplete within len */
        { "abc", 10, 2, "ab", true },              /* never past len */
        { "abc", 0, 3, "", false },
    };

    for (auto &c : cases) {
        std::string  dst(16, '#');
        u_char      *end;

        end = hlv_utf8_cpystrn((u_char *) dst.data(), (u_char *) c.src.data(),
                               c.n, c.len);

        // The returned pointer stands on the NUL, not behind it. With n = 0 nothing is written at
        // all, so the '#' is still there.
        size_t  k = end - (u_char *) dst.data();

        EXPECT_EQ(dst.substr(0, k), c.out) << hlv_test_hex(c.src) << " " << c.n;
        EXPECT_EQ(dst[k], c.nul ? '\0' : '#') << hlv_test_hex(c.src);
        EXPECT_EQ(dst[k + 1], '#');
    }
}


TEST(HexDump, MatchesPython)
{
    std::string  all = all_bytes();
    std::string  out(all.size() * 2 + 1, '#');
    u_char      *end;

    std::vector<std::string>  want = py("F = lambda b: b.hex().encode()",
                                        { hlv_test_hex(all) });
    ASSERT_EQ(want.size(), 1u);

    end = hlv_hex_dump((u_char *) out.data(), (u_char *) all.data(), all.size());

    // Two digits for each of the 256 bytes; the '#' behind them shows that no NUL is added.
    EXPECT_EQ(end, (u_char *) out.data() + 512);
    EXPECT_EQ(out.substr(0, 512), want[0]);
    EXPECT_EQ(out[512], '#');
}

}  // namespace
