/*
 * Builds a Content-Disposition value that gives the same name twice: once as a quoted ASCII
 * fallback, once percent-encoded byte by byte. The fallback replaces quotes and backslashes, so a
 * name cannot close the quoted string early, and control characters, so it cannot break the header
 * line. For "é.txt" the two forms are "_.txt" and "%C3%A9.txt".
 */
#include "delivery/content_disposition.hpp"

namespace cratelens {

namespace {

// RFC 8187 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
bool isAttrChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string asciiFallbackName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its sequence already gave one '_'
        if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '"' || c == '\\')
            out += '_';
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string dispositionWithName(std::string_view type, std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(type);
    out += "; filename=\"";
    out += asciiFallbackName(name);
    out += "\"; filename*=UTF-8''";
    for (unsigned char c : name) {
        if (isAttrChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The loop variable is unsigned, so both indexes stay within 0 to 15 even for bytes
            // from 0x80 up.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace cratelens
