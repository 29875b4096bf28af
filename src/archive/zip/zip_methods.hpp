#pragma once
// Decoders of the ZIP compression methods beyond stored and deflate: Deflate64
// (9, our own), BZip2 (12, libbz2), LZMA (14, liblzma), Zstandard (93 and the
// older 20, libzstd), XZ (95, liblzma) and PPMd (98, libarchive).
#include <cstdint>
#include <memory>
#include <string>

#include "archive/zip/zip_reader.hpp"
#include "common/stream.hpp"

namespace cratelens {

// Whether openMethodDecoder reads the method.
bool hasMethodDecoder(std::uint16_t method);

// The decoder of the entry's method over its compressed bytes; it produces
// the entry's data and ends where the compressed stream ends.
Result<std::unique_ptr<Reader>> openMethodDecoder(const ZipEntry& entry, Reader& compressed);

// The method's name in error texts ("bzip2"; "unknown" for one without a name).
std::string zipMethodName(std::uint16_t method);

}  // namespace cratelens
