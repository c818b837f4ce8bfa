#ifndef HLV_TEST_PYTHON_H_INCLUDED_
#define HLV_TEST_PYTHON_H_INCLUDED_

/*
 * Runs Debian's python as an independent oracle: each input line goes to
 * the program's standard input, each line it prints comes back.  Binary
 * data travels as hexadecimal text (see hlv_test_hex / hlv_test_unhex).
 */

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

static inline std::vector<std::string>
hlv_test_python(const std::string &program, const std::vector<std::string> &in)
{
    char                      name[] = "/tmp/hlv_test_python_XXXXXX";
    std::string               text;
    std::vector<std::string>  out;

    for (const std::string &line : in) {
        text += line;
        text += '\n';
    }

    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd < 0) {
        return out;
    }

    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
    close(fd);

    /* the program is passed in single quotes: it must not contain one */
    EXPECT_EQ(program.find('\''), std::string::npos);

    std::string  cmd = "/usr/bin/python3 -c '" + program + "' < " + name;
    FILE        *p = popen(cmd.c_str(), "r");
    std::string  line;
    int          ch;

    EXPECT_NE(p, nullptr);

    while (p && (ch = fgetc(p)) != EOF) {
        if (ch == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += (char) ch;
        }
    }

    if (p) {
        EXPECT_EQ(pclose(p), 0);
    }

    unlink(name);

    EXPECT_EQ(out.size(), in.size()) << "python printed a line per input";

    return out;
}

static inline std::string
hlv_test_hex(const std::string &s)
{
    static const char  hex[] = "0123456789abcdef";
    std::string        r;

    for (unsigned char c : s) {
        r += hex[c >> 4];
        r += hex[c & 0xf];
    }

    return r;
}

static inline std::string
hlv_test_unhex(const std::string &h)
{
    std::string  r;

    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        r += (char) strtoul(h.substr(i, 2).c_str(), nullptr, 16);
    }

    return r;
}

#endif /* HLV_TEST_PYTHON_H_INCLUDED_ */
