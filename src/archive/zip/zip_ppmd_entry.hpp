#pragma once
// A ZIP entry compressed with PPMd (method 98, variant I) decoded by
// libarchive, which has the one maintained decoder of it: libarchive reads a
// one-entry ZIP stream made of a local header written here and the entry's
// compressed bytes from our own reader, so its directory handling never meets
// the archive itself.
#include <cstdint>
#include <memory>

#include "common/stream.hpp"

namespace cratelens {

Result<std::unique_ptr<Reader>> openPpmdThroughLibarchive(Reader& compressed, std::uint64_t compressedSize,
                                                          std::uint64_t uncompressedSize, std::uint32_t crc32);

}  // namespace cratelens
