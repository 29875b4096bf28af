#pragma once
// Filters of the 7z format that liblzma 5.4 does not have (RISC-V, the byte
// swaps), run by our own stage in the coder chain. Each is a converter that
// works in place on a buffer and may need a few bytes past an instruction to
// decide on it: it converts what it can and says how many bytes are final; the
// stage keeps the rest and gives them again, followed by more data, so the
// result does not depend on where reads happen to end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/stream.hpp"

namespace cratelens::sevenzip {

// Converts what it can of data[0, size), bytes that lie at position `pos` of
// the stream (counted modulo 2^32, as the filters count), and gives how many
// of them are final. Bytes at and after that count are left untouched; those
// still left at the end of the stream stay as they are.
using InPlaceConverter = size_t (*)(std::uint8_t* data, size_t size, std::uint32_t pos);

// The RISC-V branch converter's decoding direction (7z method 0x0B, the same
// filter as the .xz format's 0x0B).
size_t riscvDecode(std::uint8_t* data, size_t size, std::uint32_t pos);

// Swap2 and Swap4: the byte order of every 2- or 4-byte word reversed.
size_t swap2(std::uint8_t* data, size_t size, std::uint32_t pos);
size_t swap4(std::uint8_t* data, size_t size, std::uint32_t pos);

inline constexpr size_t kInPlaceFilterBuffer = 64 * 1024;

// The source's bytes through `convert`, the first of them at position
// startPos. bufferSize (at least 16) is how much it converts at a time.
std::unique_ptr<Reader> makeInPlaceFilterStage(std::unique_ptr<Reader> source, InPlaceConverter convert,
                                               std::uint32_t startPos, size_t bufferSize = kInPlaceFilterBuffer);

}  // namespace cratelens::sevenzip
