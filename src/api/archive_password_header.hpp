#pragma once
// The archive password a request gives in "X-Archive-Password" (percent-encoded
// UTF-8), and the 403 replies of an archive that needs one.
#include <optional>
#include <string_view>

#include "archive/archive_password.hpp"
#include "archive/located_archive.hpp"
#include "common/error.hpp"
#include "http/context.hpp"

namespace cratelens {

// The longest header value taken; a longer one is refused.
inline constexpr size_t kMaxPasswordHeaderBytes = 4096;

// The decoded password of a header value; nullopt when the value is too long,
// has a malformed escape, is not UTF-8 or holds a control character. An empty
// value gives a password not given.
std::optional<ArchivePassword> decodePasswordHeader(std::string_view value);

// The 400 reply of a malformed password.
void ReturnInvalidPassword(http::Context& c);

// Puts the request's password into `archive`. A malformed header is answered
// with 400 here, and false comes back.
bool takeArchivePassword(http::Context& c, LocatedArchive& archive);

// The 403 reply of a password that was needed and not given, or did not open
// the archive, and the 501 of an encrypted RAR archive (whose passwords are not
// taken); false (nothing answered) for any other error.
bool ReturnPasswordError(http::Context& c, const Error& err, const LocatedArchive& archive);

// The texts of those replies, for other ways of reporting them (jobs).
struct PasswordErrorText {
    const char* zh;
    const char* en;
};
std::optional<PasswordErrorText> passwordErrorText(const Error& err);

}  // namespace cratelens
