/*
 * Writes lines stamped with local time to stderr, spelling out control characters so that a text
 * with line feeds inside still takes one line.
 */
#include "common/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace cratelens {

void appendEscapingControls(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the run of bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up count as plain, so UTF-8 text passes unchanged.
        if (c >= 0x20 && c != 0x7f) continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                // The high four bits come first: 0x1b gives the digits 1 and b.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    // Copies the run after the last control character, or the whole text if there was none.
    out.append(text.substr(plain));
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapingControls(out, text);
    return out;
}

void logLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    // The line's own end is not part of its text.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    appendEscapingControls(line, text);
    line.push_back('\n');
    // One fwrite per line keeps lines whole between threads.
    static std::mutex mu;
    // Held over both the write and the flush; the line is built before it, so threads wait only
    // for the output.
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace cratelens
