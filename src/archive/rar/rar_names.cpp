#include "archive/rar/rar_names.hpp"

#include "archive/names/utf8.hpp"

#include <cstdint>
#include <vector>

namespace cratelens {

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

size_t utf8SequenceAt(std::string_view s, size_t i) { return utf8SequenceLength(s, i); }

bool isValidUtf8(std::string_view s) { return isUtf8(s); }

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(const std::vector<std::uint16_t>& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            appendUtf8(out, 0xfffd);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// The Unicode name packed after the OEM name: a high byte, then groups of four
// two-bit codes, each saying how the next characters are made (a low byte with
// high byte 0; a low byte with the stored high byte; a full 16-bit unit; or a
// run copied from the OEM name, optionally with a correction added).
std::vector<std::uint16_t> unpackUnicodeName(std::string_view oem, std::string_view packed) {
    std::vector<std::uint16_t> out;
    size_t pos = 0;
    auto byte = [&](unsigned& v) {
        if (pos >= packed.size()) return false;
        v = static_cast<unsigned char>(packed[pos++]);
        return true;
    };
    // Characters copied from the OEM name refer to it by position; positions past
    // its end take the bytes that follow it in the field, as the format's own tools do.
    std::string_view whole(oem.data(), oem.size() + 1 + packed.size());
    unsigned high = 0;
    if (!byte(high)) return out;
    high <<= 8;
    unsigned flags = 0;
    int flagBits = 0;
    while (pos < packed.size()) {
        if (flagBits == 0) {
            if (!byte(flags)) break;
            flagBits = 8;
        }
        flagBits -= 2;
        unsigned a = 0, b = 0;
        switch ((flags >> flagBits) & 3) {
            case 0:
                if (!byte(a)) return out;
                out.push_back(static_cast<std::uint16_t>(a));
                break;
            case 1:
                if (!byte(a)) return out;
                out.push_back(static_cast<std::uint16_t>(high + a));
                break;
            case 2:
                if (!byte(a) || !byte(b)) return out;
                out.push_back(static_cast<std::uint16_t>(a | (b << 8)));
                break;
            case 3: {
                if (!byte(a)) return out;
                unsigned correction = 0;
                if ((a & 0x80) && !byte(correction)) return out;
                for (unsigned i = 0; i < (a & 0x7f) + 2; ++i) {
                    if (out.size() >= whole.size()) return out;
                    unsigned c = static_cast<unsigned char>(whole[out.size()]);
                    out.push_back(static_cast<std::uint16_t>((a & 0x80) ? high + ((c + correction) & 0xff) : c));
                }
                break;
            }
        }
    }
    return out;
}

std::string withSlashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceAt(text, i);
        if (n == 0) {
            appendUtf8(out, 0xfffd);
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string decodeRar4Name(std::string_view field, bool unicode) {
    if (unicode) {
        const size_t zero = field.find('\0');
        if (zero == std::string_view::npos) return withSlashes(validUtf8(field));
        const std::string_view oem = field.substr(0, zero);
        const std::string_view packed = field.substr(zero + 1);
        if (packed.size() > 1) {
            auto units = unpackUnicodeName(oem, packed);
            // A zero unit ends the name.
            for (size_t i = 0; i < units.size(); ++i)
                if (units[i] == 0) {
                    units.resize(i);
                    break;
                }
            return withSlashes(fromUtf16(units));
        }
        field = oem;
    }
    if (isValidUtf8(field)) return withSlashes(std::string(field));
    std::string out;
    for (unsigned char c : field) appendUtf8(out, c);
    return withSlashes(out);
}

std::optional<std::string> rar4LegacyName(std::string_view field, bool unicode) {
    if (unicode) {
        const size_t zero = field.find('\0');
        if (zero == std::string_view::npos || field.size() - zero - 1 > 1) return std::nullopt;
        field = field.substr(0, zero);
    }
    if (isUtf8(field)) return std::nullopt;
    return std::string(field);
}

}  // namespace cratelens
