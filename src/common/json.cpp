/*
 * Turns JSON values into text by dumping them with the library and then escaping a few characters
 * in the result. appendJsonString() copies plain ASCII straight between quotes and leaves other
 * text to encodeJson().
 */
#include "common/json.hpp"

namespace cratelens {

namespace {

// '<', '>' and '&' can only stand inside strings in JSON text, and so can the
// UTF-8 forms of U+2028 and U+2029; a byte-wise rewrite is therefore exact.
std::string escapeForHtml(std::string text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\xE2':
                if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                    break;
                }
                out.push_back(c);
                break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    bool plain = true;
    for (char ch : text) {
        auto u = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up take the slow way, since they may be invalid UTF-8 or one of the two
        // separators.
        if (u < 0x20 || u >= 0x80 || ch == '"' || ch == '\\' || ch == '<' || ch == '>' || ch == '&') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    out += encodeJson(Json(std::string(text)));
}

std::string encodeJson(const Json& value) {
    // With the library's default strict handler, dump() would throw on invalid UTF-8.
    return escapeForHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string encodeJsonIndented(const Json& value) {
    return escapeForHtml(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace cratelens
