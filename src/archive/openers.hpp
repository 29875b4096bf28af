#pragma once
// Opening archive files. Every archive is resolved beneath the archives root: a
// symbolic link that leaves the root reads as "not found". In development an
// archive that is not found under the root is looked for by its bare file name
// in the working directory, confined to that directory.
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

// safeOpenFile beneath the archives root, with the development fallback on a
// not-found error: the bare file name, then its absolute path.
Result<File> openFileWithFallback(const std::string& diskFilePath);

// Opens diskFilePath beneath the archives root with open(2) flags, following a
// final link only while it stays beneath (the ZIP and 7z readers' open).
Result<File> openArchiveBeneath(const std::string& diskFilePath, int flags);
// The development fallback's open: the bare file name of diskFilePath in the
// working directory, confined to it.
Result<File> openInWorkingDirectory(const std::string& diskFilePath, int flags);

}  // namespace cratelens
