#pragma once
// Small pieces both RAR header formats share: little-endian fields, RAR 5's
// variable-length integers, CRC-32, and the walk's error texts.
#include <isa-l/crc.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace cratelens::rarformat {

inline constexpr std::string_view kRar4Signature("Rar!\x1a\x07\x00", 7);
inline constexpr std::string_view kRar5Signature("Rar!\x1a\x07\x01\x00", 8);

inline constexpr const char* kCutHeader = "the archive ends inside a header";
inline constexpr const char* kCutData = "the archive ends inside an entry's data";
inline constexpr const char* kBadSize = "a header has an impossible size";
inline constexpr const char* kBadCrc = "a header fails its CRC check";
inline constexpr const char* kMalformed = "a header is malformed";
// unar, which decodes RAR here, takes a password only on its command line,
// where every local user can read it: RAR passwords are not taken.
inline constexpr const char* kEncryptedHeaders = "the archive's headers are encrypted and no password can be given";

inline std::uint64_t le(std::string_view s, size_t pos, size_t len) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v |= std::uint64_t(static_cast<unsigned char>(s[pos + i])) << (8 * i);
    return v;
}

inline std::uint32_t crc32Of(std::string_view s) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A variable-length integer at pos (seven bits a byte, low first, high bit
// set on all but the last byte); nullopt when cut short or past 64 bits.
inline std::optional<std::uint64_t> vint(std::string_view s, size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; pos < s.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(s[pos++]);
        const std::uint64_t bits = b & 0x7f;
        if (shift > 63 || (shift > 0 && (bits >> (64 - shift)) != 0)) return std::nullopt;
        v |= bits << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

inline std::int64_t clampSize(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace cratelens::rarformat
