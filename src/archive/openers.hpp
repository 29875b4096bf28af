#pragma once
// Opening archive files. In development an archive that is not found under the
// archives root is looked for by its bare file name in the working directory.
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

// safeOpenFile, with the development fallback on a not-found error: the bare
// file name, then its absolute path.
Result<File> openFileWithFallback(const std::string& diskFilePath);

}  // namespace cratelens
