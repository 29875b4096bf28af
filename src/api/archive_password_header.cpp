/*
 * Turns the X-Archive-Password header into the password of a located archive, and password
 * failures into replies. A handler calls takeArchivePassword before it works on the archive and
 * must stop when that gives false, because the 400 has then been sent. When the archive operation
 * fails, the handler offers the error to ReturnPasswordError first and reports it itself only on
 * false. Both the replies and the jobs take their wording from passwordErrorText.
 */
#include "api/archive_password_header.hpp"

#include <string>

#include "api/json_error.hpp"

namespace cratelens {

namespace {

// Why RAR passwords are refused, in both languages.
constexpr const char* kRarPasswordRefusal =
    "此处解压 RAR 的 unar 只能在命令行上接收密码，而命令行对本机其他用户可见，因此不接受 RAR 密码。\n"
    "unar, which unpacks RAR here, takes a password only on its command line, which other local users can "
    "read; RAR passwords are therefore not accepted.";

// Gives 0 to 15, or -1 for anything that is not a hex digit; the caller must test for -1 before it
// shifts the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF)
// without C0 or C1 controls or DEL.
bool isPrintableUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte tells the length of the sequence. A continuation byte (0x80 to 0xBF) in
        // this place gives 0 and is refused.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || b > 0xF4 || i + len > s.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        std::uint32_t cp = b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // The least code point each length may carry. C0 AF decodes to 0x2F, below 0x80, and is
        // refused as overlong.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<ArchivePassword> decodePasswordHeader(std::string_view value) {
    if (value.size() > kMaxPasswordHeaderBytes) return std::nullopt;
    std::string decoded;
    // Decoding never lengthens the value, so the string does not reallocate and leave an unwiped
    // piece of the password behind.
    decoded.reserve(value.size());
    // Clears the decoded text on every way out, the early refusals included. It is declared after
    // the string, so it runs while the string still exists.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipeSecret(s.data(), s.size()); }
    } wipe{decoded};
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            // Both digits must be there: "%4" is refused at i = 0 because 2 >= 2, while "%41"
            // passes.
            if (i + 2 >= value.size()) return std::nullopt;
            const int hi = hexValue(value[i + 1]), lo = hexValue(value[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else {
            // Other bytes stand for themselves; a '+' stays a plus and does not become a space.
            decoded.push_back(c);
        }
    }
    // Checked after decoding, so that a control character written as an escape, such as %0A, is
    // caught too.
    if (!isPrintableUtf8(decoded)) return std::nullopt;
    if (decoded.empty()) return ArchivePassword();
    return ArchivePassword(decoded);
}

void ReturnInvalidPassword(http::Context& c) {
    ReturnJSONError(c, 400, "无效的密码", "Invalid password",
                        "X-Archive-Password 须为百分号编码的 UTF-8，不含控制字符，不超过 " +
                            std::to_string(kMaxPasswordHeaderBytes) +
                            " 字节 (X-Archive-Password must be percent-encoded UTF-8 without control characters, at "
                            "most " +
                            std::to_string(kMaxPasswordHeaderBytes) + " bytes)");
}

bool takeArchivePassword(http::Context& c, LocatedArchive& archive) {
    auto value = c.header("X-Archive-Password");
    // Without the header the archive's password stays as it was, and the request goes on.
    if (!value) return true;
    auto password = decodePasswordHeader(*value);
    // Wiped before the result is looked at, so a refused value is cleared as well.
    wipeSecret(value->data(), value->size());
    if (!password) {
        ReturnInvalidPassword(c);
        return false;
    }
    archive.password = std::move(*password);
    return true;
}

std::optional<PasswordErrorText> passwordErrorText(const Error& err) {
    if (err.isPasswordRequired()) return PasswordErrorText{"需要密码", "Password required"};
    if (err.isWrongPassword()) return PasswordErrorText{"密码错误", "Wrong password"};
    if (err.isPasswordUnsupported())
        return PasswordErrorText{"不支持加密的 RAR 压缩包", "Encrypted RAR archives are not supported"};
    return std::nullopt;
}

bool ReturnPasswordError(http::Context& c, const Error& err, const LocatedArchive& archive) {
    auto text = passwordErrorText(err);
    if (!text) return false;
    // Gets 501 instead of 403, since sending another password would not help; the details say why.
    if (err.isPasswordUnsupported()) {
        ReturnJSONError(c, 501, text->zh, text->en, std::string(kRarPasswordRefusal) + "\n压缩包路径: " + archive.diskPath);
        return true;
    }
    ReturnJSONError(c, 403, text->zh, text->en, "压缩包路径: " + archive.diskPath);
    return true;
}

}  // namespace cratelens
