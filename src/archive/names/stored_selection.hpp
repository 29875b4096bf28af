#pragma once
// A selection of entries or folders (a ZIP download's, an extraction job's)
// may name them by their stored bytes, as a single entry may be asked for.
#include <string>
#include <vector>

#include "archive/archive_format.hpp"
#include "common/error.hpp"

namespace cratelens {

// Each of `selected` (paths without a trailing "/") that is not UTF-8 and names
// an entry, or a folder above one, by its stored bytes is replaced by the
// listed path. The archive is walked only when some path is not UTF-8.
Status listSelectedByStoredBytes(ArchiveFormat& format, const LocatedArchive& archive,
                                 std::vector<std::string>& selected);

}  // namespace cratelens
