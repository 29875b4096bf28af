/*
 * Walks a ZIP extra field block by block and gives back the UTF-8 name only once its version,
 * checksum and text have passed.
 */
#include "archive/zip/zip_unicode_path.hpp"

#include <isa-l/crc.h>

#include "archive/names/utf8.hpp"
#include "common/byte_cursor.hpp"

namespace cratelens {

std::optional<std::string> unicodePathField(std::span<const char> extraField, std::string_view storedName) {
    ByteCursor extra(extraField);
    while (extra.remaining() >= 4) {
        const std::uint16_t id = extra.u16();
        const size_t len = extra.u16();
        // A block claiming more bytes than are left ends the scan, so sub() only gets a length
        // that fits.
        if (len > extra.remaining()) break;
        ByteCursor f = extra.sub(len);
        if (id != kUnicodePathFieldId) continue;
        // Version byte plus CRC make five, so a length of 5 passes here with an empty name,
        // refused below.
        if (len < 5 || f.u8() != 1) return std::nullopt;
        const std::uint32_t crc = f.u32();
        if (crc != crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(storedName.data()), storedName.size()))
            return std::nullopt;
        std::string name(f.text(f.remaining()));
        if (name.empty() || name.find('\0') != std::string::npos || !isUtf8(name)) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

}  // namespace cratelens
