/*
 * Decodes the escaped parts of a URL and escapes text for queries and HTML. parseQuery and
 * decodePath share unescape, differing in whether "+" becomes a space and in what a bad escape
 * costs: parseQuery drops the one pair, decodePath gives up the whole path. The functions keep no
 * state between calls.
 */
#include "http/query.hpp"

namespace cratelens::http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: in "%4" the index 2 equals the size, so the escape is
            // cut short and refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::multimap<std::string, std::string, std::less<>> parseQuery(std::string_view raw) {
    std::multimap<std::string, std::string, std::less<>> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Splitting comes before decoding, so an escaped "&" or "=" stays part of its text. The
        // first "=" divides: "a=b=c" has the value "b=c", and "a" alone an empty one.
        size_t eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq), true);
        auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) continue;
        out.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

std::optional<std::string> decodePath(std::string_view raw) { return unescape(raw, false); }

std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // An escaped byte takes three characters, the worst case.
    out.reserve(s.size() * 3);
    // Unsigned, so that bytes above 127 give valid table indexes: 0xE9 splits into 14 and 9 and
    // becomes "%E9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status " + std::to_string(status);
    }
}

}  // namespace cratelens::http
