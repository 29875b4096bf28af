#pragma once
// The data of one 7z entry through libarchive, for folders whose coders our own
// decoders do not read (BCJ2 and its kin). It walks libarchive's
// entries, which come in header order, to the one at `index`.
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

Result<std::unique_ptr<FileReader>> openSevenZipEntryThroughLibarchive(const File& archiveFile, size_t index);

}  // namespace cratelens
