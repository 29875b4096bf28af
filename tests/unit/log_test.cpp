// Log lines: control characters from requests are escaped, so no value can
// forge a line; the request log writes whole lines in batches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/log.hpp"
#include "http/request_log.hpp"

namespace {

using cratelens::escapeControls;
using cratelens::http::RequestLog;
using cratelens::http::RequestLogEntry;

// Escapes are compared as visible text: a newline becomes a backslash and an "n", and controls
// without a short form become \x and two hex digits. Bytes of 0x80 and above pass unchanged, which
// keeps UTF-8 readable.
TEST(Log, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain/path.zip", "plain/path.zip"},
        {"a\nb", "a\\nb"},
        {"a\r\nFAKE 200", "a\\r\\nFAKE 200"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"报告 1.zip", "报告 1.zip"},  // UTF-8 stays as it is
        {"", ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(escapeControls(tc.in), tc.out);
}

TEST(RequestLog, OneLinePerRequestWhateverThePathHolds) {
    RequestLogEntry e{0, 200, std::chrono::microseconds(12), "127.0.0.1", "GET", "/a\n[HTTP] forged | 200"};
    std::string line = cratelens::http::formatRequestLogLine(e);
    // The first newline must also be the last character, so the one inside the path cannot have
    // split the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The path also contains "| 200", but its closing quote follows, so only the real status
    // column can match this text.
    EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
    EXPECT_NE(line.find("12.000µs"), std::string::npos) << line;
    EXPECT_NE(line.find("\"/a\\n[HTTP] forged | 200\""), std::string::npos) << line;
}

TEST(RequestLog, QueuedLinesAreAllWritten) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // The inner scope ends the log before the file is read. The first 500 lines go out through
        // flush(), the other 500 when the log is destroyed. The file stays open, and the test
        // closes it itself.
        RequestLog log(f);
        for (int i = 0; i < 500; ++i) log.add({0, 200, {}, "::1", "GET", "/p" + std::to_string(i)});
        log.flush();
        for (int i = 500; i < 1000; ++i) log.add({0, 404, {}, "::1", "GET", "/p" + std::to_string(i)});
    }  // the rest is written when the log ends
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1000u);
    // The closing quote and newline in the pattern keep "/p0" from matching a longer path and show
    // that the path ends its line.
    EXPECT_NE(text.find("\"/p0\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"/p999\"\n"), std::string::npos);
}

}  // namespace
