#pragma once
// The Info-ZIP Unicode Path extra field (0x7075): version 1, the CRC-32 of the
// name stored in the header, then that name in UTF-8.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cratelens {

inline constexpr unsigned kUnicodePathFieldId = 0x7075;

// The UTF-8 name of the first Unicode Path field in `extraField` when it is
// version 1, its CRC-32 is that of `storedName` (an archiver that renamed the
// entry without updating the field leaves one that no longer matches), and
// its name is non-empty UTF-8 without a NUL byte; nullopt otherwise.
std::optional<std::string> unicodePathField(std::span<const char> extraField, std::string_view storedName);

}  // namespace cratelens
