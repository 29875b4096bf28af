#pragma once
// The compressors a whole file (a .tar.xz, a single .zst) may be packed with,
// each opened as a stream over the file's bytes with its own integrity checks
// made as it is read: xz block and stream checks, bzip2 block and stream CRCs,
// the Zstandard content checksum where a frame has one.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/stream.hpp"

namespace cratelens {

enum class StreamCompression { Bzip2, Xz, Zstd };

// The name that begins the decoder's error texts: "bzip2", "xz", "zstd".
std::string_view compressionName(StreamCompression compression);

// xz streams are decoded on two threads where their blocks allow, within
// this much decoder memory (the blocks `xz -T2` writes at its default preset
// fit: some 53 MB for both threads), so that streaming stays below 64 MB; a
// stream that needs more is decoded on one thread, which may use up to the
// limit below. Every preset of xz (-0 to -9e, 64 MiB dictionary at most)
// decodes within it; a stream made with a larger dictionary is refused with
// "the data needs more decoder memory than allowed".
inline constexpr std::uint64_t kXzThreadingMemory = 56ull << 20;
inline constexpr std::uint64_t kXzStreamMemoryLimit = 80ull << 20;

// The decompressed data of `source`, which must outlive the stream.
Result<std::unique_ptr<Reader>> openStreamDecoder(StreamCompression compression, Reader& source);

// The decompressed data of the open file `file`, read from where it stands
// (bzip2 from its first byte, its blocks decoded on two threads: see
// Bzip2BlockReader). An empty file is an error ("bzip2: empty file"), as the compressors' own
// tools take it, not a stream of no data.
Result<std::unique_ptr<Reader>> openFileDecoder(StreamCompression compression, File& file, Reader& source);

}  // namespace cratelens
