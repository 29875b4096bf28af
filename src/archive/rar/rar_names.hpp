#pragma once
// Entry names of RAR 1.5-4.x file headers as UTF-8 with "/" between elements.
#include <optional>
#include <string>
#include <string_view>

namespace cratelens {

// `field` is the header's name field; `unicode` its LHD_UNICODE flag. With the
// flag, the field is either UTF-8 (no zero byte) or an OEM name, a zero byte and
// the Unicode name packed against the OEM name; the OEM name is the fallback
// when the packed part is too short to hold anything. Names without the flag
// are taken as UTF-8 when they are valid UTF-8, else byte for byte as Latin-1.
// Both "\" and "/" separate path elements.
std::string decodeRar4Name(std::string_view field, bool unicode);

// The name as stored, "\" and all, when it is in a legacy code page: the OEM
// name (without the flag, or with a packed part too short to use) when it is
// not UTF-8. nullopt when decodeRar4Name gives the name.
std::optional<std::string> rar4LegacyName(std::string_view field, bool unicode);

// UTF-8 text made valid: each byte of an invalid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace cratelens
