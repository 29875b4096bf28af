#pragma once
// The tests every path from a request passes before it is used.
#include <string_view>

namespace cratelens {

// A path relative to a root: not empty, not absolute, never climbing, no shell or
// markup metacharacters, no control bytes but tab/LF/CR, at most 1024 bytes.
bool isSafePath(std::string_view path);
// An entry path: isSafePath, and no ":/", no "//", no reserved device name as
// the last element, at most 512 bytes, and a last element that is a name (not
// "." or "..", and the path does not clean to ".").
bool isSafeArchiveFilePath(std::string_view filePath);

}  // namespace cratelens
